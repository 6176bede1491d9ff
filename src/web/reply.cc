// The reply writer and the three reply conventions of the service: JSON
// objects, error replies and empty replies.
#include <algorithm>
#include <cmath>

#include "platform/ascii.h"
#include "platform/jsonnum.h"
#include "platform/utf8.h"
#include "web/http.h"

namespace kestrava::web {
// Leaves exactly one header of this name, compared without case: the first match is overwritten in
// place and further ones are erased. Without effect once the header is written.
void ReplyWriter::SetHeader(std::string_view name, std::string_view value) {
  if (header_written()) return;
  bool replaced = false;
  for (auto it = headers_.begin(); it != headers_.end();) {
    if (EqualFoldAscii(it->first, name)) {
      if (!replaced) {
        it->second = std::string(value);
        replaced = true;
        ++it;
        continue;
      }
      it = headers_.erase(it);
      continue;
    }
    ++it;
  }
  if (!replaced) headers_.emplace_back(std::string(name), std::string(value));
}

void ReplyWriter::DelHeader(std::string_view name) {
  if (header_written()) return;
  std::erase_if(headers_, [&](const Header& h) { return EqualFoldAscii(h.first, name); });
}

void ReplyWriter::WriteHeader(int status) {
  // The first status stays, and 0 means none yet. WriteError relies on this: it sets its own
  // status, and the 200 that Write asks for is then ignored.
  if (status_ == 0) status_ = status;
}

void ReplyWriter::Write(std::string_view body) {
  WriteHeader(200);
  body_.append(body);
}

void AppendJsonString(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Control characters, and the three characters that would let the
          // text break out of an HTML context.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8::Decode(s.substr(i)).length;
    if (n == 0) {
      // Only one byte is skipped, so decoding resumes at the very next one and valid text after a
      // bad byte is kept.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The two are E2 80 A8 and E2 80 A9 in UTF-8; the mask 0xFE above drops the last bit, so one
      // comparison finds both.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

bool EncodeJsonObject(std::vector<JsonMember> members, std::string& out) {
  for (const auto& m : members) {
    // JSON has no form for NaN or infinity. Checked before any text is built, so a refused object
    // leaves `out` untouched.
    if (const double* d = std::get_if<double>(&m.value.v); d && !std::isfinite(*d)) return false;
  }
  // Stable, so that of repeated keys the one given last stays last.
  std::stable_sort(members.begin(), members.end(),
                   [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; });
  std::string text = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Equal keys are neighbours after the sort and only the last of a run is written: a="1",
    // b="2", a="3" becomes {"a":"3","b":"2"}.
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    // Tests the text rather than `i`, since the entries before this one may have been skipped; a
    // comma would then follow the brace.
    if (text.size() > 1) text += ',';
    AppendJsonString(members[i].key, text);
    text += ':';
    if (const double* d = std::get_if<double>(&members[i].value.v)) {
      text += JsonNumber(*d);
    } else {
      AppendJsonString(std::get<std::string>(members[i].value.v), text);
    }
  }
  text += "}\n";
  out += text;
  return true;
}

void WriteJson(ReplyWriter& w, std::vector<JsonMember> members) {
  w.SetHeader("Content-Type", "application/json");
  std::string text;
  // A refused object writes nothing; the reply is then an empty 200.
  if (EncodeJsonObject(std::move(members), text)) w.Write(text);
}

void WriteError(ReplyWriter& w, std::string_view message, int status) {
  // A length the handler set for its intended body would not fit the error text.
  w.DelHeader("Content-Length");
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  w.Write(body);
}

void WriteEmpty(ReplyWriter& w) {
  // Fixes the status without a body; headers have to be set before this call.
  w.WriteHeader(200);
}

}  // namespace kestrava::web
