// Wide text on the process heap. The uninstaller does without the C++
// library's strings: their error paths bring in the library's exception
// machinery, which would make this small program many times its size.
#pragma once

#include <windows.h>

#include <cstddef>

class Text {
public:
    static constexpr size_t npos = static_cast<size_t>(-1);

    Text() = default;
    Text(const wchar_t* text);  // NOLINT: converts like a string literal
    Text(const wchar_t* text, size_t length);
    Text(const Text& other) : Text(other.c_str(), other.size()) {}
    Text(Text&& other) noexcept;
    Text& operator=(const Text& other);
    Text& operator=(Text&& other) noexcept;
    ~Text();

    const wchar_t* c_str() const { return buffer_ != nullptr ? buffer_ : L""; }
    // Room for size() characters and the terminating zero; null while empty.
    wchar_t* data() { return buffer_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    wchar_t operator[](size_t index) const { return buffer_[index]; }
    wchar_t back() const { return buffer_[size_ - 1]; }
    const wchar_t* begin() const { return c_str(); }
    const wchar_t* end() const { return c_str() + size_; }

    // Grows with zeros or cuts; a buffer for a call that fills it in.
    void resize(size_t length);
    Text& append(const wchar_t* text, size_t length);
    Text& operator+=(const Text& text) { return append(text.c_str(), text.size()); }
    Text& operator+=(const wchar_t* text);
    Text& operator+=(wchar_t c) { return append(&c, 1); }

    Text substr(size_t start, size_t length = npos) const;
    // Position of the first c at or after start, or npos.
    size_t find(wchar_t c, size_t start = 0) const;
    // Position of the last path separator ("\" or "/"), or npos.
    size_t findLastSeparator() const;

private:
    void reserve(size_t capacity);

    wchar_t* buffer_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

Text operator+(Text left, const Text& right);
Text operator+(Text left, const wchar_t* right);
Text operator+(Text left, wchar_t right);
Text operator+(const wchar_t* left, const Text& right);

// Exactly the same characters.
bool operator==(const Text& left, const Text& right);
bool operator!=(const Text& left, const Text& right);

// The same characters as a literal, ignoring letter case in the way that
// Windows compares file names (ordinal, also outside ASCII).
bool sameIgnoringCase(const Text& left, const Text& right);

// Decimal and lower-case hexadecimal digits of a number.
Text decimal(unsigned long value);
Text hexadecimal(unsigned long value);
