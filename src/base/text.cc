/*
 * Holds the UTF-8 decoder and the text helpers built on it: trimming, repair, terminal escaping,
 * integer parsing, hex and key=value record scanning. DecodeUtf8 is the only decoder. IsValidUtf8,
 * RepairUtf8 and EscapeControls read its length to tell an invalid byte (U+FFFD, length 1) from an
 * encoded U+FFFD (length 3).
 */
#include "base/text.h"

#include <limits>

char32_t DecodeUtf8(std::string_view s, size_t i, size_t* len) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  *len = 1;
  if (b0 < 0x80) return b0;
  size_t need;
  char32_t cp;
  char32_t min;
  // Lead bytes 80 to C1 and F5 to FF fall to the else branch: 80 to BF are stray continuation
  // bytes, and C0 and C1 could only start overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  // The last continuation byte sits at i + need, so it must be below the size: for "\xC3\xA9" at i
  // 0, need 1 gives 1 < 2 and decoding goes on.
  if (i + need >= s.size()) return 0xFFFD;  // cut short by the end of the text
  for (size_t k = 1; k <= need; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms (E0 80 80 decodes to 0, below 0x800); F4 90 80 80 gives 0x110000,
  // above the range; ED A0 80 is the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  *len = need + 1;
  return cp;
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0, len = 0; i < s.size(); i += len)
    if (DecodeUtf8(s, i, &len) == 0xFFFD && len == 1) return false;
  return true;
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    char32_t c = DecodeUtf8(s, start, &len);
    if (!IsUnicodeSpace(c)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last code point.
    size_t k = end - 1;
    size_t back = 0;
    while (k > start && back < 3 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k, ++back;
    size_t len;
    char32_t c = DecodeUtf8(s, k, &len);
    // For "a\x80", k steps back to 0 and decodes 'a' with length 1, and 0 + 1 != 2. The last bytes
    // are then not one whole code point, so trimming stops.
    if (k + len != end) {
      c = 0xFFFD;  // invalid tail byte: not white space
    }
    if (!IsUnicodeSpace(c)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string RepairUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    char32_t c = DecodeUtf8(s, i, &len);
    // ASCII bytes also come back with length 1 but are below 0x80 and are copied as they are; an
    // encoded U+FFFD is copied as its three bytes.
    if (c == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // A lone sign, or the empty text, has no digits and fails.
  if (i == s.size()) return std::nullopt;
  // Accumulate as a negative number so that the minimum fits.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // The bound is checked before v * 10 - d, so that step never overflows; division truncates
    // toward zero, which keeps (kMin + d) / 10 exact enough for the last digit.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // kMin has no positive counterpart, so "9223372036854775808" without a minus sign is out of
    // range, while "-9223372036854775808" parses.
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

int64_t LeadingDigits(std::string_view s) {
  int64_t v = 0;
  for (char c : s) {
    // Stops at the first non-digit, so "17.0" gives 17 and both "" and "x" give 0.
    if (c < '0' || c > '9') break;
    int d = c - '0';
    // Runs beyond the 64-bit range do not occur in real inputs; saturate.
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return std::numeric_limits<int64_t>::max();
    v = v * 10 + d;
  }
  return v;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    char x = a[k], y = b[k];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void AppendHex(std::string& out, unsigned char byte, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // The high nibble comes first: 0xa5 gives "a5".
  out += digits[byte >> 4];
  out += digits[byte & 15];
}

std::string HexLower(const unsigned char* data, size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) AppendHex(out, data[i]);
  return out;
}

std::string WithoutJsonErrorTag(std::string what) {
  if (!what.empty() && what[0] == '[') {
    // Searching for "] " leaves the text unchanged when a leading "[" is never closed.
    size_t close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  return what;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t c = DecodeUtf8(s, i, &len);
    // invalid marks a byte of 0x80 or above that starts no valid sequence; ASCII controls are
    // caught instead by c < 0x20 and 0x7f.
    bool invalid = len == 1 && static_cast<unsigned char>(s[i]) >= 0x80;
    // C1 controls are checked by code point, so U+009B arrives as the two bytes C2 9B, and the
    // loop escapes each of them.
    if (invalid || c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f)) {
      for (size_t k = i; k < i + len; ++k) {
        out += "\\x";
        AppendHex(out, static_cast<unsigned char>(s[k]));
      }
    } else {
      out.append(s, i, len);
    }
    i += len;
  }
  return out;
}

bool ForEachField(std::string_view text,
                  const std::function<bool(std::string_view key, std::string_view value)>& field) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a newline; npos then takes the rest of the text and ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    size_t eq = line.find('=');
    // Only the first '=' splits, so a value may itself contain '=', and a line starting with '='
    // gives an empty key.
    if (eq != std::string_view::npos && !field(line.substr(0, eq), line.substr(eq + 1))) return false;
  }
  return true;
}
