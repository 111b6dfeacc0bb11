#include "transfer/resume.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/log.h"
#include "core/strings.h"

namespace oi::transfer {

namespace {

constexpr int kRecordVersion = 1;
// A record is a few hundred bytes; anything much larger was not written by us.
constexpr std::uint64_t kMaxRecordBytes = 64 * 1024;

}  // namespace

std::optional<std::string> RemoteFile::if_range() const {
    if (!etag.empty() && !etag.starts_with("W/")) return etag;
    if (!last_modified.empty()) return last_modified;
    return std::nullopt;
}

std::filesystem::path record_path(const std::filesystem::path& file) {
    std::filesystem::path record = file;
    record += ".resume.json";
    return record;
}

std::optional<std::vector<std::uint64_t>> load_record(const std::filesystem::path& file, const RemoteFile& remote,
                                                      const std::vector<PartRange>& ranges) {
    // Whatever is at either path must still be what an earlier download made; anything else goes.
    (void)remove_if_foreign(file);
    auto text = read_own_file(record_path(file), kMaxRecordBytes);
    if (!text) return std::nullopt;
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    try {
        if (json.at("version").get<int>() != kRecordVersion) return std::nullopt;
        const RemoteFile recorded{json.at("url").get<std::string>(), json.at("size").get<std::uint64_t>(),
                                  json.at("etag").get<std::string>(), json.at("lastModified").get<std::string>()};
        if (recorded != remote) return std::nullopt;
        const auto& parts = json.at("parts");
        if (!parts.is_array() || parts.size() != ranges.size()) return std::nullopt;
        std::vector<std::uint64_t> offsets;
        std::uint64_t reach = 0;
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            const auto& part = parts.at(i);
            const PartRange range{part.at(0).get<std::uint64_t>(), part.at(1).get<std::uint64_t>()};
            const std::uint64_t offset = part.at(2).get<std::uint64_t>();
            if (range.start != ranges[i].start || range.end != ranges[i].end) return std::nullopt;
            if (offset < range.start || offset > range.end + 1) return std::nullopt;
            if (offset > range.start) reach = std::max(reach, offset);
            offsets.push_back(offset);
        }
        struct stat info {};
        if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) return std::nullopt;
        // A file cut short since (by hand, or a full disk) cannot hold what the record claims.
        if (static_cast<std::uint64_t>(info.st_size) < reach) return std::nullopt;
        return offsets;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::uint64_t kept_bytes(const std::vector<PartRange>& ranges, const std::vector<std::uint64_t>& offsets) {
    std::uint64_t kept = 0;
    for (std::size_t i = 0; i < ranges.size() && i < offsets.size(); ++i) kept += offsets[i] - ranges[i].start;
    return kept;
}

void discard_download(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::remove(record_path(file), ec);
    std::filesystem::remove(file, ec);
}

DownloadRecord::DownloadRecord(std::filesystem::path file, RemoteFile remote, std::vector<PartRange> ranges,
                               std::vector<std::uint64_t> offsets, std::chrono::milliseconds save_interval)
    : file_(std::move(file)), remote_(std::move(remote)), ranges_(std::move(ranges)), offsets_(std::move(offsets)) {
    saver_ = StoppableThread(mutex_, wake_, [this, save_interval](StopToken stop) {
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            wake_.wait_for(lock, save_interval, [&] { return stop.stop_requested(); });
            if (dirty_) (void)save_locked();
        }
    });
}

DownloadRecord::~DownloadRecord() { saver_.stop_and_join(); }

void DownloadRecord::advance(std::size_t piece, std::uint64_t offset) {
    std::lock_guard lock(mutex_);
    offsets_.at(piece) = offset;
    dirty_ = true;
}

Status DownloadRecord::save() {
    std::lock_guard lock(mutex_);
    return save_locked();
}

Status DownloadRecord::save_locked() {
    Status saved = write_locked();
    // A record that cannot be written only costs a later resume; the download goes on.
    if (!saved)
        log::download().debug("cannot record the progress of {}: {}", debug_quoted(file_.string()),
                              saved.error().message);
    return saved;
}

Status DownloadRecord::write_locked() {
    dirty_ = false;
    nlohmann::json parts = nlohmann::json::array();
    for (std::size_t i = 0; i < ranges_.size(); ++i) parts.push_back({ranges_[i].start, ranges_[i].end, offsets_[i]});
    const nlohmann::json json{{"version", kRecordVersion},
                              {"url", remote_.url},
                              {"size", remote_.size},
                              {"etag", remote_.etag},
                              {"lastModified", remote_.last_modified},
                              {"parts", std::move(parts)}};
    const std::string text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // Not synced: a record only has to survive the process, and a power cut that loses bytes it
    // names is caught by the digest. Syncing it twice a second could also force the whole
    // download's data to disk with it.
    return write_file_atomically(record_path(file_), text, Sync::no);
}

}  // namespace oi::transfer
