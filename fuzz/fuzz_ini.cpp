// Feeds arbitrary bytes to the configuration reader as "sdk_log_config.ini", and checks what
// it reads against a reference reader written from the file's grammar over the bytes in
// memory: the value of every key of the log settings, a few keys taken from the input itself,
// and the settings a load leaves.
//
// The file lives in a temporary folder of its own, reached by its full path: the working
// directory stays where it was, since libFuzzer reads and writes the corpus folders and the
// crash artifacts by the paths it was given, relative ones included.
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log_config.h"
#include "base/log_state.h"

namespace {

struct WorkFile {
    std::string dir;
    std::string path;

    WorkFile() {
        char tmpl[] = "/tmp/nebrix-fuzz-ini-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            std::perror("mkdtemp");
            std::abort();
        }
        dir = tmpl;
        path = dir + "/" + nbx::log::kConfigFile;
    }
    ~WorkFile() {
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }
};

const std::string& config_path() {
    static WorkFile work;
    return work.path;
}

// The file as the reader sees it: lines of at most 255 bytes (a longer one continues as the
// next line), each ending after its line feed, each read as a C string (a NUL ends it).
std::vector<std::string_view> reference_lines(std::string_view file) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < file.size()) {
        std::size_t len = 0;
        while (len < 255 && pos + len < file.size()) {
            ++len;
            if (file[pos + len - 1] == '\n') break;
        }
        std::string_view line = file.substr(pos, len);
        lines.push_back(line.substr(0, line.find('\0')));
        pos += len;
    }
    return lines;
}

bool starts(std::string_view line, std::string_view prefix) {
    return line.substr(0, prefix.size()) == prefix;
}

// The value of key in the first [section], cut at the first CR or LF; nullopt when absent.
std::optional<std::string> reference_value(const std::vector<std::string_view>& lines,
                                           std::string_view section, std::string_view key) {
    const std::string pattern = "[" + std::string(section) + "]";
    std::size_t i = 0;
    for (; i < lines.size(); ++i) {
        std::string_view l = lines[i];
        if (l.empty() || l[0] == ';' || l[0] == '\r' || l[0] == '\n') continue;
        if (starts(l, pattern)) break;
    }
    if (i == lines.size()) return std::nullopt;
    std::optional<std::string> value;
    for (++i; i < lines.size(); ++i) {
        std::string_view l = lines[i];
        if (starts(l, key)) {
            std::size_t eq = l.find('=', key.size());
            if (eq == std::string_view::npos) break;
            std::string_view v = l.substr(eq + 1);
            value = std::string(v.substr(0, v.find_first_of("\r\n")));
        } else if (!l.empty() && l[0] == '[') {
            break;
        }
    }
    return value;
}

// strtol base 10 over the value, clamped to 32 bits as the reader stores it.
int reference_number(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long n = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        n = n * 10 + (text[i] - '0');
        if (n > 1LL << 40) n = 1LL << 40;  // far outside 32 bits: the clamp gives the answer
    }
    if (negative) n = -n;
    if (n > INT32_MAX) return INT32_MAX;
    if (n < INT32_MIN) return INT32_MIN;
    return static_cast<int>(n);
}

int reference_int(const std::vector<std::string_view>& lines, const char* section,
                  const char* key, int def) {
    std::optional<std::string> v = reference_value(lines, section, key);
    if (!v || v->empty()) return def;
    return reference_number(*v);
}

void expect(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_ini: %s differs from the reference reader\n", what);
        __builtin_trap();
    }
}

void check_string(const std::vector<std::string_view>& lines, const char* section,
                  const char* key, const char* path) {
    char out[nbx::log::kIniValueSize] = {0};
    expect(nbx::log::ini_read_string(section, key, out, path) == 0, "the result");
    std::optional<std::string> v = reference_value(lines, section, key);
    expect(std::string(out) == v.value_or(""), "a value");
}

// A section and key name taken from the input (its first "[...]" and the text before the
// next "="), so that keys other than the fixed ones are compared too.
std::optional<std::pair<std::string, std::string>> names_from(std::string_view file) {
    std::size_t open = file.find('[');
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t close = file.find(']', open);
    if (close == std::string_view::npos || close - open > 64) return std::nullopt;
    std::string section(file.substr(open + 1, close - open - 1));
    std::size_t eol = file.find('\n', close);
    if (eol == std::string_view::npos) return std::nullopt;
    std::size_t eq = file.find('=', eol);
    if (eq == std::string_view::npos || eq - eol - 1 > 64) return std::nullopt;
    std::string key(file.substr(eol + 1, eq - eol - 1));
    if (section.find('\0') != std::string::npos || key.find('\0') != std::string::npos)
        return std::nullopt;
    return std::make_pair(section, key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* path = config_path().c_str();
    FILE* f = std::fopen(path, "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    const std::string_view file(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string_view> lines = reference_lines(file);

    static const char* const keys[][2] = {{"Terminal", "Level"}, {"File", "Level"},
                                          {"File", "Size"},      {"File", "SavaTime"},
                                          {"File", "FreePercent"}, {"", ""}};
    for (const auto& k : keys) check_string(lines, k[0], k[1], path);
    if (auto names = names_from(file))
        check_string(lines, names->first.c_str(), names->second.c_str(), path);

    for (const auto& k : keys) {
        expect(nbx::log::ini_read_int(k[0], k[1], -7, path) == reference_int(lines, k[0], k[1], -7),
               "a number");
    }

    // A load: sizes and ages below 1 count as missing, ages are capped to what fits.
    nbx::log::log_load_config_from(path);
    const nbx::log::Settings& s = nbx::log::settings();
    expect(s.terminal_level.load() == reference_int(lines, "Terminal", "Level", 100),
           "the terminal level");
    expect(s.file_level.load() == reference_int(lines, "File", "Level", 100), "the file level");
    int size_mib = reference_int(lines, "File", "Size", 2048);
    expect(s.file_size.load() == (size_mib < 1 ? 2048 : size_mib), "the file size");
    int days = reference_int(lines, "File", "SavaTime", 30);
    if (days < 1) days = 30;
    if (days > nbx::log::kMaxSaveDays) days = nbx::log::kMaxSaveDays;
    expect(s.save_time.load() == days * 86400, "the age limit");
    expect(s.free_percent.load() == reference_int(lines, "File", "FreePercent", 0),
           "the free percentage");
    return 0;
}
