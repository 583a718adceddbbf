// Test helper: a temporary directory removed with its contents at the end of the test.
#pragma once

#include <string>

// Where temporary directories are made: $TMPDIR, else /tmp.
std::string temp_root();

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string &name) const;
    // Writes content to path()/name and returns the full path.
    std::string write(const std::string &name, const std::string &content) const;

private:
    std::string path_;
};

// Reads a whole file ("" when missing).
std::string read_file(const std::string &path);
