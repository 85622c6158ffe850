/*
 * Answers the product API's HTTP endpoints with fixed text rules in place of speech and language
 * models. Apart from the health check, an endpoint first turns the bearer token into a user, then
 * checks the body if it takes one, and builds its answer as ordered JSON. For dictation, commands
 * and polishing, a scripted answer from the test control can override parts of the result. The
 * free functions do the text work on code points rather than bytes. The state shared between
 * requests is the usage map, used under mu_; the change callback runs after that lock is released.
 */
#include "tools/services/product_api.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <regex>
#include <set>

#include "platform/utf8.h"

namespace stand_in {
namespace {

using Clock = std::chrono::steady_clock;

// The text's characters; an invalid sequence reads as U+FFFD.
std::u32string decode_utf8(const std::string& s) {
  // Repairing the whole text first means the loop below meets well-formed sequences. The loop has
  // no step of its own because next() moves i past the character it reads.
  const std::string valid = utf8::lossy(s);
  std::u32string out;
  for (size_t i = 0; i < valid.size();) out += utf8::next(valid, i);
  return out;
}

std::string encode_utf8(const std::u32string& s) {
  std::string out;
  for (char32_t cp : s) utf8::append(out, cp);
  return out;
}

// Works by fixed offsets over three ranges: A to Z and U+0410 to U+042F are 32 below their lower
// case, U+0400 to U+040F are 80 below, so U+0401 becomes U+0451. One code point gives exactly one,
// which lets polish_text use the same index in a text and its folded copy.
char32_t lower_cp(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

// The inverse of lower_cp over the same three ranges: U+0451 becomes U+0401. Other characters pass
// unchanged.
char32_t upper_cp(char32_t c) {
  if (c >= U'a' && c <= U'z') return c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

// Decides where words start and end for words_of and polish_text. Above ASCII it works by
// exclusion, so accented and Cyrillic letters count as word characters, and so does U+FFFD. The
// ASCII branch must come first, because isalnum accepts no value beyond an unsigned char.
bool is_word_cp(char32_t c) {
  if (c < 0x80) return std::isalnum(int(c)) || c == U'\'' || c == U'-';
  if (c == 0xA0 || c == 0xAB || c == 0xBB) return false;  // no-break space, « »
  if (c >= 0x2000 && c <= 0x206F) return false;           // general punctuation
  if (c >= 0x3000 && c <= 0x303F) return false;           // CJK punctuation
  return true;
}

bool is_space_cp(char32_t c) {
  return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == 0xA0;
}

std::u32string fold(const std::u32string& s) {
  std::u32string out = s;
  for (auto& c : out) c = lower_cp(c);
  return out;
}

// Strips four ASCII white-space characters; a text made of nothing else gives "". Once a first
// kept character is found a last one exists too, so the length cannot underflow.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Two or three letters, then optional subtags of one to eight letters or digits: "en", "pt-BR" and
// "zh_Hant_TW" pass, "e" and "en-" do not. The expression is static, so it is compiled once, on
// first use.
bool valid_language(const std::string& s) {
  static const std::regex kLanguage(R"(^[A-Za-z]{2,3}([-_][A-Za-z0-9]{1,8})*$)");
  return std::regex_match(s, kLanguage);
}

// Measured on the steady clock, so a change of the system time cannot distort it. The cast
// truncates: 1.9 ms reads as 1.
int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A missing part and an empty one both give "", so a caller that must tell them apart asks
// has_file first.
std::string field(const httplib::Request& req, const char* name) {
  return req.has_file(name) ? req.get_file_value(name).content : std::string();
}

// The checks shared by "/api/dictate" and "/api/command"; "" when the form is sound.
std::string check_audio_form(const httplib::Request& req) {
  if (!req.is_multipart_form_data()) return "the body must be a multipart form";
  if (!req.has_file("audio")) return "missing the \"audio\" part";
  const size_t bytes = req.get_file_value("audio").content.size();
  if (bytes == 0) return "audio is empty";
  if (bytes % 2 != 0)
    return "audio has an odd number of bytes (" + std::to_string(bytes) +
           "): 16-bit PCM needs whole samples";
  // The language may be left out, but a part that is present and empty is refused, since the
  // expression needs at least two letters.
  if (req.has_file("language") && !valid_language(field(req, "language")))
    return "language must be a language code such as \"ru\" or \"en\"";
  // A missing dictionary reads as "", which parses to an empty list. dictate() depends on this
  // check when it dereferences its own parse of the same field.
  if (!parse_dictionary(field(req, "dictionary")))
    return "dictionary must be a JSON array of objects with \"term\" and optional \"replaces\"";
  return "";
}

// Called after the computed fields are set, so a scripted field replaces one of the same name, and
// a new name goes at the end.
void merge_fields(ordered_json& answer, const Scripted* script) {
  if (!script || !script->fields.is_object()) return;
  for (const auto& [k, v] : script->fields.items()) answer[k] = v;
}

}  // namespace

// All or nothing: one bad entry gives nullopt for the whole text. An entry with term "Qt" and
// replaces "cute, , kyu tee" gives the misspellings "cute" and "kyu tee"; the blank piece is
// dropped. A null "replaces" counts as absent.
std::optional<std::vector<DictionaryTerm>> parse_dictionary(const std::string& text) {
  std::vector<DictionaryTerm> out;
  if (text.empty()) return out;
  auto j = parse_json(text);
  if (!j || !j->is_array()) return std::nullopt;
  for (const auto& e : *j) {
    if (!e.is_object() || !e.contains("term") || !e["term"].is_string()) return std::nullopt;
    DictionaryTerm t{e["term"].get<std::string>(), {}};
    if (e.contains("replaces") && !e["replaces"].is_null()) {
      if (!e["replaces"].is_string()) return std::nullopt;
      const std::string all = e["replaces"].get<std::string>();
      size_t pos = 0;
      // With no comma left, end becomes size() and pos then size() + 1, which ends the loop. After
      // a trailing comma one more empty piece is read and dropped.
      while (pos <= all.size()) {
        size_t end = all.find(',', pos);
        if (end == std::string::npos) end = all.size();
        if (auto m = trim(all.substr(pos, end - pos)); !m.empty()) t.replaces.push_back(m);
        pos = end + 1;
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::string fold_case(const std::string& s) { return encode_utf8(fold(decode_utf8(s))); }

// Splits wherever is_word_cp says no, so "don't - stop" gives "don't" and "stop". Letter case is
// kept.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::u32string word;
  // The added space closes the last word, which would otherwise be lost when the text ends in a
  // letter.
  for (char32_t c : decode_utf8(text) + U' ') {
    if (is_word_cp(c)) {
      word += c;
      continue;
    }
    // A run of only hyphens or apostrophes is punctuation, not a word.
    if (std::any_of(word.begin(), word.end(), [](char32_t w) { return w != U'-' && w != U'\''; }))
      out.push_back(encode_utf8(word));
    word.clear();
  }
  return out;
}

// Counts the steps from space to non-space, so "a - b" makes 3 here, although words_of finds 2
// words in it.
int64_t usage_words(const std::string& text) {
  int64_t n = 0;
  bool in_word = false;
  // JavaScript's \s, which the page splits on.
  auto js_space = [](char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000 || c == 0xFEFF;
  };
  for (char32_t c : decode_utf8(text)) {
    bool space = js_space(c);
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

// Levenshtein distance in a single row: when pass i begins, row[j] is the distance between the
// first i-1 characters of a and the first j of b. "kot" against "kit" ends at 1, and an empty side
// gives the other's length. Letter case counts here, so suggest() folds both texts beforehand.
size_t edit_distance(const std::string& a8, const std::string& b8) {
  const std::u32string a = decode_utf8(a8), b = decode_utf8(b8);
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The old value is saved before it is overwritten, because the next column needs it as its
      // diagonal.
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string polish_text(const std::string& raw, const std::vector<DictionaryTerm>& dictionary) {
  struct Rule {
    std::u32string from;  // folded
    std::u32string to;
  };
  std::vector<Rule> rules;
  for (const auto& t : dictionary)
    for (const auto& m : t.replaces) rules.push_back({fold(decode_utf8(m)), decode_utf8(t.term)});
  // Longest first, so "post gres" is tried before "post" at the same position. The sort is stable,
  // so among equal lengths the earlier dictionary entry wins.
  std::stable_sort(rules.begin(), rules.end(),
                   [](const Rule& a, const Rule& b) { return a.from.size() > b.from.size(); });

  // Matches are looked up in the folded copy while unmatched characters are copied from the
  // original, which keeps their case. Both have the same length, so i is valid in either.
  const std::u32string text = decode_utf8(raw), folded = fold(text);
  std::u32string replaced;
  for (size_t i = 0; i < text.size();) {
    bool done = false;
    // A match may start only after a character that is not part of a word, so "cute" is not found
    // inside "acute". The test looks at the source text, so inserted terms are not scanned again.
    if (i == 0 || !is_word_cp(text[i - 1])) {
      for (const auto& r : rules) {
        const size_t end = i + r.from.size();
        if (r.from.empty() || end > text.size() || folded.compare(i, r.from.size(), r.from) != 0)
          continue;
        // The same rule at the other end: "cute" does not match in "cutest". A shorter rule may
        // still fit, so the search goes on.
        if (end < text.size() && is_word_cp(text[end])) continue;
        replaced += r.to;
        i = end;
        done = true;
        break;
      }
    }
    if (!done) replaced += text[i++];
  }

  std::u32string out;
  for (char32_t c : replaced) {
    // Leading spaces are skipped and a run is written once as a plain space, so at most one space
    // is left at the end for the step below to remove.
    if (is_space_cp(c)) {
      if (!out.empty() && out.back() != U' ') out += U' ';
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() == U' ') out.pop_back();
  if (!out.empty()) {
    out[0] = upper_cp(out[0]);
    const char32_t last = out.back();
    // ASCII endings are tested with isalnum because is_word_cp also accepts apostrophes and
    // hyphens, which get no full stop here.
    if (last < 0x80 ? std::isalnum(int(last)) != 0 : is_word_cp(last)) out += U'.';
  }
  return encode_utf8(out);
}

// Reads the bytes as little-endian signed 16-bit samples at 16000 a second, so 48000 bytes are
// 24000 samples, or 1.50 s. The level is the root mean square relative to 32768: a steady
// amplitude of 16384 is 0.5 of full scale, shown as -6.0 dBFS.
std::string describe_audio(const std::string& pcm) {
  const size_t samples = pcm.size() / 2;
  double sum = 0;
  for (size_t i = 0; i < samples; ++i) {
    // Both bytes go through uint8_t because char may be signed: a low byte such as 0xF0 would
    // otherwise be sign-extended over the high byte.
    const int16_t s =
        int16_t(uint16_t(uint8_t(pcm[2 * i])) | uint16_t(uint8_t(pcm[2 * i + 1])) << 8);
    sum += double(s) * double(s);
  }
  char buf[96];
  const double seconds = double(samples) / 16000.0;
  const double rms = samples ? std::sqrt(sum / double(samples)) / 32768.0 : 0.0;
  // Zero has no logarithm, so silence is worded separately. Empty input lands here too, with its
  // mean never divided by zero.
  if (rms <= 0)
    std::snprintf(buf, sizeof buf, "[%.2f s of audio, silent]", seconds);
  else
    std::snprintf(buf, sizeof buf, "[%.2f s of audio, level %.1f dBFS]", seconds,
                  20.0 * std::log10(rms));
  return buf;
}

// Registers the endpoints through control_, which logs requests and hands over scripted answers.
// The handlers capture this, so the object must outlive the server's serving. The callback lets
// the log show a token's label in place of the token.
ProductApiStandIn::ProductApiStandIn(httplib::Server& server, TokenRegistry& tokens,
                                     bool test_control)
    : tokens_(tokens), control_(server, test_control, [this](const std::string& secret) {
        return tokens_.label(secret);
      }) {
  control_.route("GET", "/healthz",
                 [](const httplib::Request&, httplib::Response& res, const Scripted*) {
                   json_answer(res, 200, {{"status", "ok"}, {"service", "product API stand-in"}});
                 });
  control_.route("POST", "/api/dictate",
                 [this](const httplib::Request& req, httplib::Response& res, const Scripted* s) {
                   dictate(req, res, s);
                 });
  control_.route("POST", "/api/command",
                 [this](const httplib::Request& req, httplib::Response& res, const Scripted* s) {
                   command(req, res, s);
                 });
  control_.route("POST", "/api/polish",
                 [this](const httplib::Request& req, httplib::Response& res, const Scripted* s) {
                   polish(req, res, s);
                 });
  // This endpoint and the next share one handler; the flag chooses between searching the history
  // and deriving variants from the term.
  control_.route("POST", "/api/dictionary/suggest",
                 [this](const httplib::Request& req, httplib::Response& res, const Scripted*) {
                   suggest(req, res, true);
                 });
  control_.route("POST", "/api/dictionary/predict",
                 [this](const httplib::Request& req, httplib::Response& res, const Scripted*) {
                   suggest(req, res, false);
                 });
  control_.route("GET", "/api/usage/words",
                 [this](const httplib::Request& req, httplib::Response& res, const Scripted*) {
                   usage(req, res);
                 });
  control_.route("POST", "/api/usage/words/backfill",
                 [this](const httplib::Request& req, httplib::Response& res, const Scripted*) {
                   backfill(req, res);
                 });
  // The totals belong to this class, so the control's reset clears them through this callback. It
  // takes mu_ because handlers may be running on other threads.
  control_.on_reset([this] {
    std::lock_guard lock(mu_);
    usage_.clear();
  });
}

// When this returns "", the response is already complete and the caller must return at once. The
// 401 also makes route() put a script it had taken back in its queue, ready for the repeated call.
std::string ProductApiStandIn::authorize(const httplib::Request& req, httplib::Response& res) {
  const std::string token = bearer_token(req);
  if (token.empty()) {
    text_answer(res, 401, "missing bearer token");
    return "";
  }
  auto grant = tokens_.check_access(token);
  if (!grant) {
    text_answer(res, 401, "invalid, expired or revoked access token");
    return "";
  }
  return grant->user;
}

// All the checks come before the totals are touched, so a refused request adds nothing to them.
void ProductApiStandIn::dictate(const httplib::Request& req, httplib::Response& res,
                                const Scripted* script) {
  const auto start = Clock::now();
  const std::string user = authorize(req, res);
  if (user.empty()) return;
  if (auto error = check_audio_form(req); !error.empty()) return text_answer(res, 400, error);
  const std::string polish_flag = field(req, "polish");
  // A missing flag means no polishing, while a part that is present must be exactly "true" or
  // "false"; an empty one is refused.
  if (req.has_file("polish") && polish_flag != "true" && polish_flag != "false")
    return text_answer(res, 400, "polish must be \"true\" or \"false\"");
  const bool polish = polish_flag == "true";

  const std::string raw =
      script && script->text ? *script->text : describe_audio(field(req, "audio"));
  const int64_t stt_ms = ms_since(start);
  const auto llm_start = Clock::now();
  // The parse cannot be nullopt at this point, as check_audio_form has already accepted the same
  // field.
  const std::string text =
      polish ? polish_text(raw, *parse_dictionary(field(req, "dictionary"))) : raw;
  ordered_json answer;
  answer["raw"] = raw;
  answer["text"] = text;
  answer["language"] = field(req, "language");
  answer["stt_ms"] = stt_ms;
  answer["polished"] = polish;
  if (polish) answer["llm_ms"] = ms_since(llm_start);
  answer["total_ms"] = ms_since(start);
  answer["stt_chunk_count"] = 1;
  merge_fields(answer, script);
  {
    std::lock_guard lock(mu_);
    auto& u = usage_[user];
    // Counted after the merge, so a scripted "text" field is what gets counted. If a script made
    // that field something other than text, the dictation adds 0 words but still counts as one.
    u.words +=
        usage_words(answer["text"].is_string() ? answer["text"].get<std::string>() : std::string());
    u.dictations += 1;
  }
  // Called after the lock's block has ended: a callback that uses save_usage() takes mu_ itself
  // and would deadlock inside it.
  if (changed_) changed_();
  json_answer(res, 200, answer);
}

// Opens with the same checks as dictate(), but leaves the usage totals alone, so the user's name
// is needed only for the check.
void ProductApiStandIn::command(const httplib::Request& req, httplib::Response& res,
                                const Scripted* script) {
  const auto start = Clock::now();
  if (authorize(req, res).empty()) return;
  if (auto error = check_audio_form(req); !error.empty()) return text_answer(res, 400, error);
  // The part must exist even when nothing is selected, because an empty selection has a meaning of
  // its own below.
  if (!req.has_file("selection")) return text_answer(res, 400, "missing the \"selection\" part");
  // For a command, a script's text stands for the spoken instruction and its result for the text
  // that comes back.
  const std::string instruction =
      script && script->text ? *script->text : describe_audio(field(req, "audio"));
  const int64_t stt_ms = ms_since(start);
  // Without a language model the selection comes back unchanged unless a test scripted the
  // result; an empty selection gives the instruction itself.
  const std::string selection = field(req, "selection");
  ordered_json answer;
  answer["raw_instruction"] = instruction;
  answer["text"] = script && script->result ? *script->result
                   : selection.empty()      ? instruction
                                            : selection;
  answer["language"] = field(req, "language");
  answer["stt_ms"] = stt_ms;
  answer["llm_ms"] = 0;
  answer["total_ms"] = ms_since(start);
  merge_fields(answer, script);
  json_answer(res, 200, answer);
}

// The body is JSON, but its dictionary is a text that itself holds a JSON array, so it goes
// through a second parse in parse_dictionary.
void ProductApiStandIn::polish(const httplib::Request& req, httplib::Response& res,
                               const Scripted* script) {
  const auto start = Clock::now();
  if (authorize(req, res).empty()) return;
  auto body = parse_json(req.body);
  if (!body || !body->is_object() || !body->contains("raw") || !(*body)["raw"].is_string())
    return text_answer(res, 400,
                       "the body must be JSON with \"raw\", \"language\", \"dictionary\"");
  // Both keys may be absent. Their types are tested first because value() throws when the key
  // holds something other than a text.
  for (const char* key : {"language", "dictionary"})
    if (body->contains(key) && !(*body)[key].is_string())
      return text_answer(res, 400, std::string(key) + " must be a text");
  auto dictionary = parse_dictionary(body->value("dictionary", ""));
  if (!dictionary) return text_answer(res, 400, "dictionary must be a JSON array text");
  ordered_json answer;
  // A scripted text is returned as it stands, without the polishing rules.
  answer["text"] = script && script->text
                       ? *script->text
                       : polish_text((*body)["raw"].get<std::string>(), *dictionary);
  answer["polished"] = true;
  answer["provider"] = "stand-in";
  answer["model"] = "rules";
  answer["latency_ms"] = ms_since(start);
  merge_fields(answer, script);
  json_answer(res, 200, answer);
}

// Collects candidate misspellings of a term, ranks them and returns up to ten. A candidate is left
// out when it is exactly the term or when, letter case aside, the caller already lists it in
// existing_replaces.
void ProductApiStandIn::suggest(const httplib::Request& req, httplib::Response& res,
                                bool with_history) {
  const auto start = Clock::now();
  if (authorize(req, res).empty()) return;
  auto body = parse_json(req.body);
  auto bad = [&](const std::string& why) { text_answer(res, 400, why); };
  if (!body || !body->is_object()) return bad("the body must be a JSON object");
  const auto& b = *body;
  if (!b.contains("term") || !b["term"].is_string() || trim(b["term"].get<std::string>()).empty())
    return bad("term must be a non-empty text");
  // Kept folded, so an existing "Cute" also rules out "CUTE".
  std::set<std::string> excluded;
  if (b.contains("existing_replaces")) {
    if (!b["existing_replaces"].is_array()) return bad("existing_replaces must be a list of texts");
    for (const auto& r : b["existing_replaces"]) {
      if (!r.is_string()) return bad("existing_replaces must be a list of texts");
      excluded.insert(fold_case(r.get<std::string>()));
    }
  }
  const std::string term = trim(b["term"].get<std::string>());
  const std::string folded_term = fold_case(term);
  const size_t term_len = decode_utf8(term).size();

  struct Candidate {
    std::string word;
    int occurrences = 0;
    double confidence = 0;
  };
  std::vector<Candidate> found;
  size_t history_used = 0;
  // Repeats are merged by exact spelling, so "Kubernets" and "kubernets" remain two candidates
  // with separate counts. A repeat adds to the count and keeps the confidence of the first.
  auto consider = [&](const std::string& word, double confidence, int occurrences) {
    if (word == term || excluded.count(fold_case(word))) return;
    for (auto& c : found)
      if (c.word == word) {
        c.occurrences += occurrences;
        return;
      }
    found.push_back({word, occurrences, confidence});
  };

  if (with_history) {
    if (!b.contains("history") || !b["history"].is_array())
      return bad("history must be a list of {raw, language}");
    // Words of the history close to the term by edit distance (letter case aside).
    const size_t limit = std::max<size_t>(1, term_len / 4);
    // The limit is one edit per four characters of the term, and at least one: 3 characters allow
    // 1 edit, 10 allow 2.
    for (const auto& h : b["history"]) {
      if (!h.is_object() || !h.contains("raw") || !h["raw"].is_string())
        return bad("history must be a list of {raw, language}");
      ++history_used;
      for (const auto& w : words_of(h["raw"].get<std::string>())) {
        const size_t d = edit_distance(fold_case(w), folded_term);
        if (d > limit) continue;
        const size_t len = std::max(term_len, decode_utf8(w).size());
        // Distance 0 means that only letter case differs, which scores 0.95. For the term
        // "Kubernetes" the word "kubernets" has d = 1 and len = 10, so it scores 0.9.
        consider(w, d == 0 ? 0.95 : 1.0 - double(d) / double(len), 1);
      }
    }
  } else {
    // Likely misspellings made from the term itself: its lower-case form, a doubled letter
    // written once, the last letter dropped, the first two letters swapped.
    const std::u32string t = decode_utf8(term);
    // For "Anna" the variants are "anna", "Ana", "Ann" and "nAna", at confidences 0.6, 0.5, 0.4
    // and 0.3.
    std::vector<std::u32string> variants{fold(t)};
    // Only the first doubled pair is reduced. Letter case is ignored in finding it, so "Aaron"
    // gives "Aron".
    for (size_t i = 1; i < t.size(); ++i)
      if (lower_cp(t[i]) == lower_cp(t[i - 1])) {
        variants.push_back(t.substr(0, i) + t.substr(i + 1));
        break;
      }
    if (t.size() > 3) variants.push_back(t.substr(0, t.size() - 1));
    if (t.size() > 2) {
      std::u32string swapped = t;
      std::swap(swapped[0], swapped[1]);
      variants.push_back(swapped);
    }
    double confidence = 0.6;
    for (const auto& v : variants) {
      consider(encode_utf8(v), confidence, 0);
      // Lowered even when consider() turned the variant away, so a confidence depends on the
      // variant's place in the list alone.
      confidence -= 0.1;
    }
  }
  // Most frequent first, then most confident, then by spelling. As found holds a spelling once, no
  // two entries tie and equal requests give equal lists.
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    if (a.occurrences != b.occurrences) return a.occurrences > b.occurrences;
    if (a.confidence != b.confidence) return a.confidence > b.confidence;
    return a.word < b.word;
  });
  // Cut after sorting, so the lowest-ranked candidates are the ones that go.
  if (found.size() > 10) found.resize(10);
  // Rounding to two decimals also hides the binary error left by subtracting 0.1 repeatedly.
  ordered_json suggestions = ordered_json::array();
  for (const auto& c : found)
    suggestions.push_back({{"candidate", c.word},
                           {"confidence", std::round(c.confidence * 100) / 100},
                           {"occurrences", c.occurrences}});
  ordered_json answer;
  answer["suggestions"] = suggestions;
  answer["model_used"] = with_history ? "edit-distance" : "rules";
  answer["llm_ms"] = ms_since(start);
  if (with_history) answer["history_used"] = history_used;
  json_answer(res, 200, answer);
}

void ProductApiStandIn::usage(const httplib::Request& req, httplib::Response& res) {
  const std::string user = authorize(req, res);
  if (user.empty()) return;
  std::lock_guard lock(mu_);
  // A user without totals gets an entry of zeros here, which save_usage() then includes.
  const Usage u = usage_[user];
  json_answer(res, 200, {{"total_words", u.words}, {"total_dictations", u.dictations}});
}

// Adds to the totals instead of setting them, so sending the same counts twice adds them twice.
// Both numbers are checked before either is added.
void ProductApiStandIn::backfill(const httplib::Request& req, httplib::Response& res) {
  const std::string user = authorize(req, res);
  if (user.empty()) return;
  auto body = parse_json(req.body);
  // One nullopt covers a body that is not a JSON object, a missing key, a fraction or text, and a
  // value outside 0 to 1,000,000,000.
  auto count = [&](const char* key) -> std::optional<int64_t> {
    if (!body || !body->is_object() || !body->contains(key)) return std::nullopt;
    const auto& v = (*body)[key];
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 1'000'000'000)
      return std::nullopt;
    return v.get<int64_t>();
  };
  auto words = count("words"), dictations = count("dictations");
  if (!words || !dictations)
    return text_answer(res, 400, "words and dictations must be whole numbers from 0");
  {
    std::lock_guard lock(mu_);
    usage_[user].words += *words;
    usage_[user].dictations += *dictations;
  }
  if (changed_) changed_();
  res.status = 204;
}

// Locks mu_, so it must not be called with that lock held. The shape is the one load_usage()
// reads: {"u1": {"words": 12, "dictations": 2}}.
nlohmann::json ProductApiStandIn::save_usage() {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [user, u] : usage_)
    out[user] = {{"words", u.words}, {"dictations", u.dictations}};
  return out;
}

void ProductApiStandIn::load_usage(const nlohmann::json& state) {
  std::lock_guard lock(mu_);
  try {
    // Filled separately and moved in once complete, so an entry with a missing key or wrong type
    // leaves usage_ as it was.
    std::map<std::string, Usage> usage;
    for (const auto& [user, u] : state.items())
      usage[user] = Usage{u.at("words").get<int64_t>(), u.at("dictations").get<int64_t>()};
    usage_ = std::move(usage);
  } catch (const nlohmann::json::exception&) {
    // an unreadable state starts empty
  }
}

}  // namespace stand_in
