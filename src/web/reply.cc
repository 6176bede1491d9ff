// The reply writer and the three reply conventions of the service: JSON
// objects, error replies and empty replies.
#include <algorithm>
#include <cmath>

#include "platform/ascii.h"
#include "platform/jsonnum.h"
#include "web/http.h"

namespace kestrava::web {
namespace {

// Length of the valid UTF-8 sequence at the start of s, or 0 when the first
// byte does not start one (overlong forms, surrogates and values above
// U+10FFFF are invalid).
std::size_t Utf8SequenceLength(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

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
    const std::size_t n = Utf8SequenceLength(s.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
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
    if (const double* d = std::get_if<double>(&m.value.v); d && !std::isfinite(*d)) return false;
  }
  // Stable, so that of repeated keys the one given last stays last.
  std::stable_sort(members.begin(), members.end(),
                   [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; });
  std::string text = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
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
  w.DelHeader("Content-Length");
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  w.Write(body);
}

void WriteEmpty(ReplyWriter& w) {
  w.WriteHeader(200);
}

}  // namespace kestrava::web
