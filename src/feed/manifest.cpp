/*
 * Turns a feed's YAML text into a Config, then makes that Config ready for downloading.
 * read_config loads the document and reads it through Fields, which looks up and type-checks keys,
 * and read_list, which wraps each sequence element in a Fields of its own. These helpers throw
 * ReadError with the path of the offending value, and read_config turns that, like yaml-cpp's own
 * exceptions, into a failed Result. normalize_config is a separate later step that resolves
 * locations and appends the main package.
 */
#include "feed/manifest.h"

#include <limits>

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <limits>
#include <set>

#include "net/url.h"

namespace oi::feed {

namespace {

// Reading errors carry where they happened, e.g. "componments[2]: missing field `md5`".
struct ReadError {
    std::string message;
};

std::string mark_text(const YAML::Node& node) {
    const YAML::Mark mark = node.Mark();
    if (mark.is_null()) return {};
    return " at line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

// Never returns, which lets required() end in this call without a return value. An empty `where`
// stands for the top level and leaves out the path prefix.
[[noreturn]] void fail_at(const std::string& where, const std::string& what, const YAML::Node& node) {
    throw ReadError{(where.empty() ? what : where + ": " + what) + mark_text(node)};
}

std::string_view type_name(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Null: return "null";
        case YAML::NodeType::Scalar: return "a scalar";
        case YAML::NodeType::Sequence: return "a sequence";
        case YAML::NodeType::Map: return "a mapping";
        case YAML::NodeType::Undefined: break;
    }
    return "nothing";
}

// The fields of one mapping by key, after checking that no key appears twice. Keys that the
// record does not know stay in the mapping and are never looked at.
class Fields {
public:
    Fields(const YAML::Node& mapping, std::string where) : where_(std::move(where)) {
        if (!mapping.IsMap()) fail_at(where_, "expected a mapping, found " + std::string(type_name(mapping)), mapping);
        std::set<std::string> seen;
        for (const auto& entry : mapping) {
            if (!entry.first.IsScalar()) continue;
            const std::string& key = entry.first.Scalar();
            // Lookups stop at the first match, so without this check a second entry of the same
            // key would be ignored silently.
            if (!seen.insert(key).second) fail_at(where_, "duplicate entry with key \"" + key + "\"", entry.first);
            entries_.emplace_back(key, entry.second);
        }
        // Kept so that required() can give the mapping's position when a key is missing and has no
        // node of its own.
        mapping_ = mapping;
    }

    YAML::Node required(std::string_view key) const {
        for (const auto& [name, value] : entries_)
            if (name == key) return value;
        fail_at(where_, "missing field `" + std::string(key) + "`", mapping_);
    }

    // Just an absent key gives nullopt. A key that is present must hold a scalar: `expires:` with
    // no value is a null node and throws through text().
    std::optional<std::string> optional_text(std::string_view key) const {
        for (const auto& [name, value] : entries_)
            if (name == key) return text(key);
        return std::nullopt;
    }

    // Takes the scalar's characters without converting them, so an unquoted version 1.10 stays
    // "1.10" instead of turning into the number 1.1.
    std::string text(std::string_view key) const {
        YAML::Node value = required(key);
        if (!value.IsScalar()) fail_at(field(key), "expected a string, found " + std::string(type_name(value)), value);
        return value.Scalar();
    }

    // yaml-cpp tags a plain untagged scalar "?", so a quoted "42" or one with an explicit tag is
    // refused before its digits are looked at.
    std::uint64_t size(std::string_view key) const {
        YAML::Node value = required(key);
        // A quoted scalar is text even when it looks like a number; only plain scalars are integers.
        if (!value.IsScalar() || value.Tag() != "?")
            fail_at(field(key), "expected an unsigned 64-bit integer, found " + describe(value), value);
        auto parsed = parse_unsigned(value.Scalar());
        if (!parsed) fail_at(field(key), "expected an unsigned 64-bit integer, found " + describe(value), value);
        return *parsed;
    }

    std::string field(std::string_view key) const {
        return where_.empty() ? std::string(key) : where_ + "." + std::string(key);
    }

private:
    static std::string describe(const YAML::Node& value) {
        if (value.IsScalar()) return "\"" + value.Scalar() + "\"";
        return std::string(type_name(value));
    }

    // YAML 1.2 core schema integers: decimal with an optional sign, 0x hexadecimal, 0o octal.
    static std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
        // std::from_chars takes neither a base prefix nor a plus sign, so they are stripped first:
        // 0x1F gives 31 and 0o17 gives 15. A bare leading zero changes nothing: 010 is decimal 10.
        int base = 10;
        if (text.starts_with("0x")) {
            base = 16;
            text.remove_prefix(2);
        } else if (text.starts_with("0o")) {
            base = 8;
            text.remove_prefix(2);
        } else if (text.starts_with("+")) {
            text.remove_prefix(1);
        } else if (text.starts_with("-")) {
            text.remove_prefix(1);
            // Negative zero, as in -0 or -000, still fits an unsigned value; a lone "-" and every
            // other negative number are refused.
            if (!text.empty() && text.find_first_not_of('0') == std::string_view::npos) return 0;
            return std::nullopt;
        }
        if (text.empty()) return std::nullopt;
        std::uint64_t value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
        // The error code catches overflow, such as 18446744073709551616, and the end check catches
        // trailing characters, such as the "kb" in 12kb.
        if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return value;
    }

    // The path of this mapping, empty at the top level and for example "files[0]" below it, where
    // field("size") then gives "files[0].size".
    std::string where_;
    YAML::Node mapping_;
    std::vector<std::pair<std::string, YAML::Node>> entries_;
};

// Calls `read_one` on each element in document order, with the index in its path: a second
// component without md5 reports "componments[1]: missing field `md5`". An empty sequence gives an
// empty vector; the first element that throws ends the whole read.
template <class Record, class ReadOne>
std::vector<Record> read_list(const Fields& parent, std::string_view key, ReadOne read_one) {
    YAML::Node list = parent.required(key);
    std::string where = parent.field(key);
    if (!list.IsSequence()) fail_at(where, "expected a sequence, found " + std::string(type_name(list)), list);
    std::vector<Record> records;
    records.reserve(list.size());
    std::size_t index = 0;
    for (const auto& element : list)
        records.push_back(read_one(Fields(element, where + "[" + std::to_string(index++) + "]")));
    return records;
}

// The explicit length 3 keeps the NUL in the searched set; built from the bare literal, the view
// would end before it.
bool is_safe_role(std::string_view role) {
    return !role.empty() && role != "." && role != ".." &&
           role.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

Result<Config> read_config(std::string_view text) {
    try {
        // YAML::Load would return the first document and ignore the rest, so all are loaded to be
        // counted.
        std::vector<YAML::Node> documents = YAML::LoadAll(std::string(text));
        if (documents.size() > 1)
            return fail(ErrorKind::feed,
                        "a feed must hold exactly one YAML document, found " + std::to_string(documents.size()));
        // Text without a document becomes a null node, which Fields then rejects with "expected a
        // mapping, found null".
        YAML::Node root = documents.empty() ? YAML::Node() : documents.front();
        Fields top(root, "");
        Config config;
        config.version = top.text("version");
        config.files = read_list<FileEntry>(top, "files", [](const Fields& fields) {
            return FileEntry{fields.text("url"), fields.text("sha512"), fields.size("size")};
        });
        config.componments = read_list<Component>(top, "componments", [](const Fields& fields) {
            Component component{fields.text("role"), fields.text("version"), fields.text("url"), fields.text("md5"),
                                fields.size("size")};
            // No node is at hand here, so the role errors carry the field's path but no line or
            // column.
            if (!is_safe_role(component.role))
                throw ReadError{fields.field("role") + ": invalid role \"" + component.role +
                                "\": a role must name one folder inside the install directory"};
            // The feed's package becomes the "installer" component; a listed one would take its place.
            if (component.role == kInstallerRole)
                throw ReadError{fields.field("role") + ": invalid role \"" + component.role +
                                "\": the role is reserved for the application bundle"};
            return component;
        });
        config.expires = top.optional_text("expires");
        return config;
    } catch (const ReadError& error) {
        // ReadError has no base class, so this handler is the one that catches it; the next takes
        // yaml-cpp's exceptions, including syntax errors from LoadAll.
        return fail(ErrorKind::feed, error.message);
    } catch (const YAML::Exception& error) {
        return fail(ErrorKind::feed, error.what());
    }
}

// Dropping the slash makes "/a.zip" resolve as "a.zip", beside the feed rather than at the root of
// its host.
Result<std::string> convert_to_absolute_url(const net::Url& base, std::string_view value) {
    if (value.size() >= 4 && value.substr(0, 4) == "http") return std::string(value);
    std::string_view reference = value;
    if (reference.starts_with('/')) reference.remove_prefix(1);
    auto resolved = net::parse_url(reference, &base);
    if (!resolved)
        return fail(ErrorKind::feed, "cannot resolve url \"" + std::string(value) + "\": " + resolved.error().message);
    return resolved->href();
}

Result<Config> normalize_config(Config config, const net::Url& base) {
    // read_config accepts an empty `files` sequence, and front() on an empty vector is undefined,
    // so this check has to come first.
    if (config.files.empty()) return fail(ErrorKind::feed, "the feed lists no files");
    FileEntry& package = config.files.front();
    // Resolved before the component below copies it, so `files` and the installer component hold
    // the same location.
    OI_TRY(package_url, convert_to_absolute_url(base, package.url));
    package.url = *package_url;
    // Appended before the loop so that the package's size counts towards the total. The reference
    // `package` stays valid because it points into `files`, not into the vector that grows here.
    config.componments.push_back(
        Component{std::string(kInstallerRole), config.version, package.url, package.sha512, package.size});
    // The loop compares each size with the room left below the maximum, since adding first could
    // itself wrap: with 10 bytes of room, a size of 10 passes and 11 fails.
    std::uint64_t total = 0;
    for (auto& component : config.componments) {
        OI_TRY(url, convert_to_absolute_url(base, component.url));
        component.url = *url;
        // The download's progress is a share of this sum; one that wraps around means nothing.
        if (component.size > std::numeric_limits<std::uint64_t>::max() - total)
            return fail(ErrorKind::feed, "the sizes of the feed's components add up to more than 2^64 - 1 bytes");
        total += component.size;
    }
    return config;
}

}  // namespace oi::feed
