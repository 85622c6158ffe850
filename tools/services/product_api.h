// Development and test stand-in of the product API server: recognition, Command Mode,
// polishing, dictionary suggestions and usage totals, every request but "/healthz" checked
// against the access tokens the identity stand-in issued. It recognises nothing: a dictation's
// text is the one a test scripted, or else an honest description of the audio received.
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/services/stand_in.h"
#include "tools/services/tokens.h"

namespace stand_in {

// One dictionary entry as the client sends it: a term and its comma-separated misspellings.
struct DictionaryTerm {
  std::string term;
  std::vector<std::string> replaces;
};

// The "dictionary" text of a form or body: a JSON array of {"term", "replaces"?}; nullopt when it
// is not one. An empty text is an empty dictionary.
[[nodiscard]] std::optional<std::vector<DictionaryTerm>> parse_dictionary(const std::string& text);
// The deterministic "polish": known misspellings replaced by their terms (whole words, letter
// case ignored), white space collapsed, the first letter upper-cased, a final full stop added
// after a letter or digit.
[[nodiscard]] std::string polish_text(const std::string& raw,
                                      const std::vector<DictionaryTerm>& dictionary);
// What the audio was, since the stand-in recognises nothing: "[1.50 s of audio, level -23.4 dBFS]".
[[nodiscard]] std::string describe_audio(const std::string& pcm);
// Words of a text: runs of letters, digits, apostrophes and hyphens.
[[nodiscard]] std::vector<std::string> words_of(const std::string& text);
// The words a dictation adds to the usage totals, counted as the page counts them: the
// white-space separated parts of the text.
[[nodiscard]] int64_t usage_words(const std::string& text);
// Edit distance over code points.
[[nodiscard]] size_t edit_distance(const std::string& a, const std::string& b);
// Lower case for ASCII and Cyrillic letters.
[[nodiscard]] std::string fold_case(const std::string& s);

class ProductApiStandIn {
 public:
  ProductApiStandIn(httplib::Server& server, TokenRegistry& tokens, bool test_control);

  TestControl& control() { return control_; }

  // The usage totals per user, for a state file; load() replaces them.
  [[nodiscard]] nlohmann::json save_usage();
  void load_usage(const nlohmann::json& state);
  // Called after every change of the totals (not under the stand-in's lock).
  void on_change(std::function<void()> changed) { changed_ = std::move(changed); }

 private:
  struct Usage {
    int64_t words = 0, dictations = 0;
  };
  // The user of a valid bearer token, or "" after answering 401.
  std::string authorize(const httplib::Request& req, httplib::Response& res);
  void dictate(const httplib::Request& req, httplib::Response& res, const Scripted* script);
  void command(const httplib::Request& req, httplib::Response& res, const Scripted* script);
  void polish(const httplib::Request& req, httplib::Response& res, const Scripted* script);
  void suggest(const httplib::Request& req, httplib::Response& res, bool with_history);
  void usage(const httplib::Request& req, httplib::Response& res);
  void backfill(const httplib::Request& req, httplib::Response& res);

  TokenRegistry& tokens_;
  TestControl control_;
  std::mutex mu_;
  std::map<std::string, Usage> usage_;  // by user
  std::function<void()> changed_;
};

}  // namespace stand_in
