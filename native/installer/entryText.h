// Text and environment helpers shared by every subsystem: the strict
// UTF-8/UTF-16 conversions, case folding, trimming, environment variables.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

// Strict UTF-16 <-> UTF-8 conversions: invalid input raises Failure 4.
std::string utf8(const std::wstring& text);
std::wstring utf16(const std::string& text);

// For reporting only: never fails. Lone surrogates become U+FFFD.
std::string utf8Replacing(const std::wstring& text);

// For reporting only: never fails. Bytes that are not UTF-8 (a system
// message in the local code page, say) become U+FFFD.
std::wstring utf16Replacing(const std::string& text);

// The number in decimal digits. std::to_wstring would format through the
// MinGW runtime's whole wide printf (12 KiB of the setup).
std::wstring decimal(uint64_t value);

std::wstring lower(std::wstring text);
// Byte-wise lower-casing as the runtime's tolower does it in the default
// "C" locale: only A to Z change, so UTF-8 sequences pass through.
std::string lowerAscii(std::string text);
std::string trim(const std::string& text);

// Value of an environment variable, empty when unset, empty or unreadable.
std::wstring env(const wchar_t* name);

// The platform's description of an error number, in UTF-8 without a final
// line break; "error N" when it has none.
std::string systemMessage(unsigned long error);

// Removes the variables from the process environment, in the order given,
// so that nothing started later sees them.
void unsetEnvironment(std::initializer_list<const wchar_t*> names);
