// Windows paths as the setup handles them: a UTF-16 text with the lexical
// operations that the standard library's path offers, under the same names,
// without its narrow-text conversions (those alone bring the whole locale
// and stream machinery into the executable). The results follow the Windows
// rules for drives, shares ("\\server\share" is a root name, as a drive
// is) and the long forms ("\\?\C:", "\\?\UNC\server\share"). Nothing
// here touches the disk but absolutePath.
#pragma once

#include <string>
#include <utility>
#include <vector>

class Path {
public:
    Path() = default;
    Path(std::wstring text) : text_(std::move(text)) {}
    Path(const wchar_t* text) : text_(text) {}
    // Any other path type that keeps UTF-16 text (the standard library's,
    // in the tests' fixtures).
    template <class Other, class = decltype(std::declval<const Other&>().native().c_str())>
    Path(const Other& other) : text_(other.native()) {}

    const std::wstring& native() const { return text_; }
    const wchar_t* c_str() const { return text_.c_str(); }
    std::wstring wstring() const { return text_; }
    bool empty() const { return text_.empty(); }
    void clear() { text_.clear(); }

    Path root_name() const;
    Path root_path() const;
    Path relative_path() const;
    Path parent_path() const;
    Path filename() const;
    Path lexically_normal() const;

    bool has_root_name() const { return !root_name().empty(); }
    bool has_root_directory() const;
    bool has_relative_path() const { return !relative_path().empty(); }
    bool has_filename() const { return !filename().empty(); }
    bool is_absolute() const { return has_root_name() && has_root_directory(); }

    // The root name, the root directory and every name, as iterating a
    // standard path gives them (a final separator gives an empty name).
    std::vector<Path> elements() const;

    // The last name (when there is one) gives way to the new one.
    Path& replace_filename(const Path& name);

    Path& operator/=(const Path& other);
    // Plain text appended, no separator put in between.
    Path& operator+=(const std::wstring& text) {
        text_ += text;
        return *this;
    }
    friend Path operator/(Path left, const Path& right) { return left /= right; }
    // Element by element, so that "C:/a" and "C:\\a\\" name the same as
    // "C:\\a" and "C:\\a\\" do for the standard path.
    friend bool operator==(const Path& left, const Path& right);
    friend bool operator!=(const Path& left, const Path& right) { return !(left == right); }

private:
    std::wstring text_;
};

// The full path of a relative one, against the current directory, as the
// platform resolves it; raises std::runtime_error (a file-system error, not
// a Failure) when it cannot.
Path absolutePath(const Path& path);
