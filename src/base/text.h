// Text helpers shared by every area: Unicode white space, UTF-8 repair, numbers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

/// True for the Unicode white-space code points (tab, LF, VT, FF, CR, space,
/// U+0085, U+00A0 and the space separators, U+3000 among them).
bool IsUnicodeSpace(char32_t c);

/// The text without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

/// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string RepairUtf8(std::string_view s);

/// The text safe to print on a terminal: control characters (C0, DEL, C1)
/// and bytes that are not valid UTF-8 written as \xHH, a byte each; all
/// else as it is.
std::string EscapeControls(std::string_view s);

/// Parses an optional sign and one or more ASCII digits, nothing else, within
/// the signed 64-bit range.
std::optional<int64_t> ParseInt64(std::string_view s);

/// Hands each "key=value" line of a record file (the run/ folder's records)
/// to `field`, in order; lines without '=' are skipped. Stops and returns
/// false as soon as `field` returns false.
bool ForEachField(std::string_view text,
                  const std::function<bool(std::string_view key, std::string_view value)>& field);

/// The value of the longest run of ASCII digits at the start (0 when empty).
int64_t LeadingDigits(std::string_view s);

/// True when the texts are equal with ASCII letters compared without case;
/// every other byte must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b);

/// Appends the byte as two hex digits, lower case unless upper.
void AppendHex(std::string& out, unsigned char byte, bool upper = false);
/// The bytes as lower-case hex digits, two a byte.
std::string HexLower(const unsigned char* data, size_t n);

/// The message without the leading "[...] " tag that the JSON library puts
/// before its own, e.g. "[json.exception.parse_error.101] ".
std::string WithoutJsonErrorTag(std::string what);

/// Decodes one UTF-8 code point at s[i]; returns U+FFFD with length 1 for an invalid byte.
char32_t DecodeUtf8(std::string_view s, size_t i, size_t* len);
/// True when every byte of the text is part of valid UTF-8.
bool IsValidUtf8(std::string_view s);
