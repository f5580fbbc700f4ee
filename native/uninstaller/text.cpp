/*
 * Keeps wide strings in one growable block of the process heap, with a length and a capacity
 * beside it. Text enters through append, which asks reserve for room and then copies;
 * constructors, copies and concatenations lead there, while moves take over the other object's
 * block and leave it empty. No call reports a lack of memory: the process ends instead. Searches
 * answer with an index or npos, and both number formats share one digit routine.
 */
#include "text.h"

namespace {

size_t lengthOf(const wchar_t* text) {
    size_t length = 0;
    while (text[length] != L'\0') ++length;
    return length;
}

// Without memory the uninstaller cannot go on; this ends it before anything
// half-done happens, with the code of an incomplete removal.
[[noreturn]] void outOfMemory() { ExitProcess(1); }

// Fills the array from its end, since the lowest digit comes out first: 255 in base 16 writes "f"
// at 15 and again at 14, giving "ff". The do loop makes 0 come out as "0".
Text digits(unsigned long value, unsigned long base) {
    wchar_t text[16];
    size_t start = 16;
    do {
        text[--start] = L"0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0);
    return Text(text + start, 16 - start);
}

}  // namespace

Text::Text(const wchar_t* text) : Text(text, lengthOf(text)) {}

Text::Text(const wchar_t* text, size_t length) { append(text, length); }

Text::Text(Text&& other) noexcept
    : buffer_(other.buffer_), size_(other.size_), capacity_(other.capacity_) {
    other.buffer_ = nullptr;
    other.size_ = other.capacity_ = 0;
}

Text& Text::operator=(const Text& other) {
    if (this != &other) {
        size_ = 0;
        append(other.c_str(), other.size());
    }
    return *this;
}

Text& Text::operator=(Text&& other) noexcept {
    if (this != &other) {
        if (buffer_ != nullptr) HeapFree(GetProcessHeap(), 0, buffer_);
        buffer_ = other.buffer_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.buffer_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }
    return *this;
}

Text::~Text() {
    if (buffer_ != nullptr) HeapFree(GetProcessHeap(), 0, buffer_);
}

void Text::reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    // At least doubling keeps repeated appends from reallocating each time: with room for 10, a
    // request for 11 gets 20, and 21 characters are allocated to fit the terminating zero.
    if (capacity < 2 * capacity_) capacity = 2 * capacity_;
    const SIZE_T bytes = (capacity + 1) * sizeof(wchar_t);
    void* memory = buffer_ == nullptr ? HeapAlloc(GetProcessHeap(), 0, bytes)
                                      : HeapReAlloc(GetProcessHeap(), 0, buffer_, bytes);
    if (memory == nullptr) outOfMemory();
    buffer_ = static_cast<wchar_t*>(memory);
    capacity_ = capacity;
}

void Text::resize(size_t length) {
    reserve(length);
    for (size_t i = size_; i < length; ++i) buffer_[i] = L'\0';
    size_ = length;
    if (buffer_ != nullptr) buffer_[size_] = L'\0';
}

Text& Text::append(const wchar_t* text, size_t length) {
    if (length == 0) return *this;
    // The text may lie inside this very buffer, which reserve can move.
    if (buffer_ != nullptr && text >= buffer_ && text < buffer_ + capacity_) {
        // The copy has its own block, so the inner append does not take this branch again.
        const Text copy(text, length);
        return append(copy.c_str(), length);
    }
    reserve(size_ + length);
    for (size_t i = 0; i < length; ++i) buffer_[size_ + i] = text[i];
    size_ += length;
    buffer_[size_] = L'\0';
    return *this;
}

Text& Text::operator+=(const wchar_t* text) { return append(text, lengthOf(text)); }

Text Text::substr(size_t start, size_t length) const {
    if (start >= size_) return Text();
    // Comparing with what is left, instead of adding start and length, keeps npos from
    // overflowing: substr(2) of five characters gets 3.
    if (length > size_ - start) length = size_ - start;
    return Text(buffer_ + start, length);
}

size_t Text::find(wchar_t c, size_t start) const {
    for (size_t i = start; i < size_; ++i)
        if (buffer_[i] == c) return i;
    return npos;
}

size_t Text::findLastSeparator() const {
    // The index runs one ahead because an unsigned count cannot go below zero.
    for (size_t i = size_; i > 0; --i)
        if (buffer_[i - 1] == L'\\' || buffer_[i - 1] == L'/') return i - 1;
    return npos;
}

// The sum is an lvalue; the cast lets the result take over left's block instead of copying it.
Text operator+(Text left, const Text& right) { return static_cast<Text&&>(left += right); }
Text operator+(Text left, const wchar_t* right) { return static_cast<Text&&>(left += right); }
Text operator+(Text left, wchar_t right) { return static_cast<Text&&>(left += right); }
Text operator+(const wchar_t* left, const Text& right) { return Text(left) + right; }

bool operator==(const Text& left, const Text& right) {
    if (left.size() != right.size()) return false;
    for (size_t i = 0; i < left.size(); ++i)
        if (left[i] != right[i]) return false;
    return true;
}

bool operator!=(const Text& left, const Text& right) { return !(left == right); }

bool sameIgnoringCase(const Text& left, const Text& right) {
    return CompareStringOrdinal(left.c_str(), static_cast<int>(left.size()), right.c_str(),
                                static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}

Text decimal(unsigned long value) { return digits(value, 10); }
Text hexadecimal(unsigned long value) { return digits(value, 16); }
