// The input of inspect, extract and snapshot: a frame file, or standard input for "-".
#pragma once

#include <cstdint>
#include <string>

namespace nebrix_tool {

class InputFile {
public:
    InputFile() = default;
    ~InputFile() { close(); }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // False after a message: it cannot be opened, or it is a directory.
    bool open(const std::string& path);
    // Standard input stays open.
    void close();

    int fd() const { return fd_; }
    bool regular() const { return regular_; }  // a regular file, which can be read again
    uint64_t size() const { return size_; }    // of a regular file, 0 for anything else

private:
    int fd_ = -1;
    bool is_stdin_ = false;
    bool regular_ = false;
    uint64_t size_ = 0;
};

}  // namespace nebrix_tool
