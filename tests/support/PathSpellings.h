#pragma once
// Other spellings of an existing file's path that name the same directory
// entry, for tests of "is this that archive?":
//   Windows: the path in upper case, its 8.3 short form, its \\?\ form
//   Linux:   dot segments, the folder reached through a symbolic link (made
//            beside it, removed with this object)
// A spelling this machine cannot give (a volume without short names) is left
// out, and not_staged() says why.

#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace zedireve::test {

struct PathSpelling {
    std::filesystem::path path;
    std::string what;
};

class PathSpellings {
public:
    explicit PathSpellings(const std::filesystem::path& file) {
        namespace stdfs = std::filesystem;
        stdfs::path absolute = stdfs::absolute(file);
        absolute.make_preferred();  // a \\?\ path takes no '/'
#ifdef _WIN32
        std::wstring upper = absolute.native();
        CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
        spellings_.push_back({upper, "the path in upper case"});
        std::wstring short_form(32768, L'\0');
        const DWORD length =
            GetShortPathNameW(absolute.c_str(), short_form.data(), static_cast<DWORD>(short_form.size()));
        short_form.resize(length < short_form.size() ? length : 0);
        if (short_form.empty() || short_form == absolute.native()) {
            not_staged_.push_back("8.3 short name: the volume gives none here");
        } else {
            spellings_.push_back({short_form, "the 8.3 short name"});
        }
        spellings_.push_back({L"\\\\?\\" + absolute.native(), "the \\\\?\\ form"});
#else
        spellings_.push_back({absolute.parent_path() / "." / absolute.filename(), "dot segments"});
        link_ = absolute.parent_path();
        link_ += "-link";
        std::error_code ec;
        stdfs::create_directory_symlink(absolute.parent_path(), link_, ec);
        if (ec) {
            not_staged_.push_back("linked folder: " + ec.message());
            link_.clear();
        } else {
            spellings_.push_back({link_ / absolute.filename(), "the folder through a symbolic link"});
        }
#endif
    }
    ~PathSpellings() {
        std::error_code ec;
        if (!link_.empty()) std::filesystem::remove(link_, ec);
    }
    PathSpellings(const PathSpellings&) = delete;
    PathSpellings& operator=(const PathSpellings&) = delete;

    const std::vector<PathSpelling>& spellings() const { return spellings_; }
    // "spelling: why" for each one left out.
    const std::vector<std::string>& not_staged() const { return not_staged_; }

private:
    std::vector<PathSpelling> spellings_;
    std::vector<std::string> not_staged_;
    std::filesystem::path link_;  // the folder's link, removed at the end; Linux only
};

}  // namespace zedireve::test
