// libcurl's handles in the handle toolkit (platform/handle.h): transfers, header lists, the
// shared cookie jar and the texts curl allocates.
#pragma once

#include <curl/curl.h>

#include "shell/handle.h"

namespace shell {

using CurlEasy = Handle<CURL, curl_easy_cleanup>;
using CurlList = Handle<curl_slist, curl_slist_free_all>;
using CurlShare = Handle<CURLSH, curl_share_cleanup>;
using CurlText = Handle<char, curl_free>;

}  // namespace shell
