// GLib's handles in the handle toolkit (platform/handle.h): objects, bytes, variants, errors and
// strings.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include "platform/handle.h"

namespace platform {

inline void unref_object(gpointer p) { g_object_unref(p); }

template <class T>
using GObjectPtr = std::unique_ptr<T, FreeWith<unref_object>>;
using GBytesPtr = Handle<GBytes, g_bytes_unref>;
using GVariantPtr = Handle<GVariant, g_variant_unref>;
using GErrorPtr = Handle<GError, g_error_free>;
using GCharPtr = Handle<gchar, g_free>;

}  // namespace platform
