// Compiles a folder of page files into an executable: every file is Brotli-compressed into one
// blob that the generated C++ file pulls in with .incbin, next to a table of paths, offsets and
// sizes (oi::shell::asset_table()).
//
//   embed_assets OUT.cpp OUT.bin PAGE_DIR [URL_PATH=FILE ...]
//
// A file of PAGE_DIR answers the URL path of its place in the folder ("/assets/app.js"); each
// URL_PATH=FILE adds one file from elsewhere (such as the bridge module all pages share). The
// outputs are only written when their content changes, so an unchanged folder rebuilds nothing.
#include <brotli/encode.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string url_path;
    fs::path file;
    std::size_t size = 0;
    std::string compressed;
};

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string read_file(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) throw Failure("not a readable file: " + file.string());
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (!in) throw Failure("cannot open " + file.string() + ": " + std::strerror(errno));
    std::string content;
    char buffer[65536];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) content.append(buffer, got);
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed) throw Failure("cannot read " + file.string());
    return content;
}

// Writing the same bytes again would still touch the file and make ninja recompile the table.
void write_if_changed(const fs::path& file, const std::string& content) {
    std::error_code ec;
    if (fs::exists(file, ec) && fs::file_size(file, ec) == content.size()) {
        std::ifstream in(file, std::ios::binary);
        const std::string old{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (in.is_open() && old == content) return;
    }
    const fs::path temporary = file.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.close();
        if (!out) throw Failure("cannot write " + temporary.string());
    }
    fs::rename(temporary, file, ec);
    if (ec) throw Failure("cannot replace " + file.string() + ": " + ec.message());
}

std::string compress(const std::string& data, const fs::path& file) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
    std::size_t size = out.size();
    if (out.empty() || !BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                              data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                              reinterpret_cast<std::uint8_t*>(out.data())))
        throw Failure("cannot compress " + file.string());
    out.resize(size);
    return out;
}

std::vector<Entry> page_files(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw Failure("not a readable folder: " + dir.string());
    std::vector<Entry> entries;
    fs::recursive_directory_iterator it(dir, ec);
    const fs::recursive_directory_iterator end;
    while (!ec && it != end) {
        // A dangling link in the folder is a mistake to report, not a file to leave out quietly.
        std::error_code type_error;
        if (it->is_regular_file(type_error))
            entries.push_back({"/" + it->path().lexically_relative(dir).generic_string(), it->path(), 0, {}});
        else if (type_error)
            throw Failure("cannot read " + it->path().string() + ": " + type_error.message());
        it.increment(ec);
    }
    if (ec) throw Failure("cannot list " + dir.string() + ": " + ec.message());
    return entries;
}

// A string literal both C++ and the assembler read back as `text`. Octal escapes, unlike \x, never
// run on into a following digit.
std::string literal(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (byte < 0x20 || byte >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\%03o", static_cast<unsigned>(byte));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The generated file carries the blob's digest (FNV-1a), so a change inside a blob that leaves
// every size as it was still changes the C++ file and recompiles the .incbin.
std::uint64_t fnv1a(std::string_view data) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const char c : data) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
    return hash;
}

std::string symbol_for(const fs::path& blob) {
    std::string symbol = "oi_asset_blob_";
    for (const char c : blob.stem().string()) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        symbol += word ? c : '_';
    }
    return symbol;
}

std::string generate(const std::vector<Entry>& entries, const fs::path& blob_file, const std::string& blob,
                     const fs::path& page_dir) {
    std::ostringstream out;
    char digest[20];
    std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(fnv1a(blob)));
    out << "// Generated by embed_assets from " << page_dir.generic_string() << "; changes here are lost.\n"
        << "// Blob digest " << digest << ".\n"
        << "#include <array>\n#include <cstdint>\n#include <span>\n\n#include \"shell/assets.h\"\n\n";
    if (entries.empty()) {
        out << "std::span<const oi::shell::Asset> oi::shell::asset_table() { return {}; }\n";
        return out.str();
    }
    const std::string symbol = symbol_for(blob_file);
    const std::string blob_path = literal(fs::absolute(blob_file).string());
    // ELF assembler syntax; "%object" is the spelling both x86 and ARM accept.
    const std::vector<std::string> elf = {
        ".section .rodata",
        ".balign 16",
        ".globl " + symbol,
        ".hidden " + symbol,
        ".type " + symbol + ", %object",
        symbol + ":",
        ".incbin " + blob_path,
        ".size " + symbol + ", . - " + symbol,
        ".previous",
    };
    // Mach-O (macOS) has neither .type nor .size and gives C names a leading underscore.
    const std::vector<std::string> mach_o = {
        ".section __TEXT,__const",  // read-only data
        ".balign 16",
        ".globl _" + symbol,
        ".private_extern _" + symbol,  // ELF's .hidden
        "_" + symbol + ":",
        ".incbin " + blob_path,
        ".previous",
    };
    const auto write_asm = [&out](const std::vector<std::string>& assembly) {
        out << "asm(";
        for (const auto& line : assembly) out << (&line == &assembly.front() ? "" : "\n    ") << literal(line + "\n");
        out << ");\n";
    };
    out << "#if defined(__APPLE__)\n";
    write_asm(mach_o);
    out << "#else\n";
    write_asm(elf);
    out << "#endif\n\n"
        << "extern \"C\" const std::uint8_t " << symbol << "[" << blob.size() << "];\n\n"
        << "namespace {\n\n"
        << "constexpr std::array<oi::shell::Asset, " << entries.size() << "> assets{{\n";
    std::size_t offset = 0;
    for (const auto& entry : entries) {
        out << "    {" << literal(entry.url_path) << ", {" << symbol << " + " << offset << ", "
            << entry.compressed.size() << "}, " << entry.size << "},\n";
        offset += entry.compressed.size();
    }
    out << "}};\n\n}  // namespace\n\n"
        << "std::span<const oi::shell::Asset> oi::shell::asset_table() { return assets; }\n";
    return out.str();
}

int run(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s OUT.cpp OUT.bin PAGE_DIR [URL_PATH=FILE ...]\n", argv[0]);
        return 2;
    }
    const fs::path out_cpp = argv[1], out_bin = argv[2], page_dir = argv[3];
    std::vector<Entry> entries = page_files(page_dir);
    for (int i = 4; i < argc; ++i) {
        const std::string_view extra = argv[i];
        const auto equals = extra.find('=');
        if (equals == std::string_view::npos || !extra.starts_with('/') || equals + 1 == extra.size())
            throw Failure("extra file must be given as /URL_PATH=FILE: " + std::string(extra));
        entries.push_back({std::string(extra.substr(0, equals)), extra.substr(equals + 1), 0, {}});
    }
    std::ranges::sort(entries, {}, &Entry::url_path);
    const auto twin = std::ranges::adjacent_find(entries, {}, &Entry::url_path);
    if (twin != entries.end())
        throw Failure("two files for " + twin->url_path + ": " + twin->file.string() + " and " +
                      std::next(twin)->file.string());

    std::string blob;
    for (auto& entry : entries) {
        const std::string content = read_file(entry.file);
        entry.size = content.size();
        entry.compressed = compress(content, entry.file);
        blob += entry.compressed;
    }
    write_if_changed(out_bin, blob);
    write_if_changed(out_cpp, generate(entries, out_bin, blob, page_dir));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "embed_assets: %s\n", e.what());
        return 1;
    }
}
