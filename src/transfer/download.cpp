#include "transfer/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>

#include "core/files.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/task.h"
#include "net/url.h"
#include "transfer/prefix_hasher.h"
#include "transfer/resume.h"

namespace oi::transfer {

namespace {

constexpr std::uint64_t kUnknownEnd = std::numeric_limits<std::uint64_t>::max();

// The output file, shared by the parts; positioned writes need no lock or shared position.
class OutputFile {
public:
    OutputFile(int fd, std::uint64_t max_bytes) : fd_(fd), max_bytes_(max_bytes) {}
    ~OutputFile() { ::close(fd_); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    Status write_at(std::uint64_t offset, std::string_view data) const {
        // A body without a length, or one that lies about it, may not fill the disk.
        if (offset > max_bytes_ || data.size() > max_bytes_ - offset)
            return fail(ErrorKind::download, "the file grows past " + std::to_string(max_bytes_) + " bytes");
        while (!data.empty()) {
            ssize_t written = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) return fail(Error::from_errno(errno));
            if (written == 0) return fail("write accepted no bytes");
            data.remove_prefix(static_cast<std::size_t>(written));
            offset += static_cast<std::uint64_t>(written);
        }
        return {};
    }

    Status truncate() const {
        if (::ftruncate(fd_, 0) != 0) return fail(Error::from_errno(errno));
        return {};
    }

private:
    int fd_;
    std::uint64_t max_bytes_;
};

// What the parts of one download share besides the file.
struct Coordination {
    // Set when a server answered a range request with the whole file: the parts stop and the
    // file is fetched again in one stream.
    std::atomic<bool> ranges_ignored{false};
    // Bytes reported on the piece channel so far, so a restarted stream reports only new ground.
    std::atomic<std::uint64_t> reported{0};
    // Sent with every range request of a resumed download: a file that changed on the server
    // since the bytes already here were fetched comes back whole instead of as a range that
    // would not fit.
    std::optional<std::string> if_range;
};

// "download error", the product's text for a download that failed, with the kind of its cause.
Error download_error(ErrorKind kind, std::string cause) {
    Error error(kind == ErrorKind::other ? ErrorKind::download : kind, kDownloadError);
    error.cause = std::move(cause);
    return error;
}

// What a failure that ended in "download error" came from, for the log.
std::string cause_of(const Error& error) { return error.cause.empty() ? error.message : error.cause; }

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The first byte of a "Content-Range: bytes a-b/c" header.
std::optional<std::uint64_t> content_range_start(const net::HttpHead& head) {
    auto value = head.header("Content-Range");
    if (!value || !value->starts_with("bytes ")) return std::nullopt;
    std::string_view rest = value->substr(6);
    return parse_u64(rest.substr(0, rest.find('-')));
}

// The total of a "Content-Range: bytes a-b/c" or "bytes */c" header; none when it is "*" or
// missing.
std::optional<std::uint64_t> content_range_total(const net::HttpHead& head) {
    auto value = head.header("Content-Range");
    if (!value || !value->starts_with("bytes ")) return std::nullopt;
    const std::size_t slash = value->rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return parse_u64(value->substr(slash + 1));
}

// What the size request learned about the file.
struct Probe {
    std::int64_t total_size = 0;  // -1: refused; 0: unknown, or empty when `empty`
    bool empty = false;
    bool ranges = true;
    std::string etag;
    std::string last_modified;
};

// Reads the answer to "Range: bytes=0-0". A 206 names the size in its Content-Range and costs one
// byte; a 416 "bytes */0" is an empty file; a 200 is a server that ignores ranges, whose
// Content-Length is the size.
Probe read_probe(const net::HttpHead& head) {
    Probe probe;
    if (head.status == 206) {
        probe.total_size = static_cast<std::int64_t>(
            std::min<std::uint64_t>(content_range_total(head).value_or(0), std::numeric_limits<std::int64_t>::max()));
    } else if (head.status == 416 && content_range_total(head) == 0) {
        probe.empty = true;
    } else if (head.status < 200 || head.status > 299) {
        probe.total_size = -1;
        return probe;
    } else {
        probe.ranges = false;
        auto header = head.header("Content-Length");
        std::int64_t length = 0;
        if (header && std::from_chars(header->data(), header->data() + header->size(), length).ec != std::errc())
            length = 0;
        probe.total_size = std::max<std::int64_t>(length, 0);
        probe.empty = header && length == 0;
    }
    probe.etag = head.header("ETag").value_or("");
    probe.last_modified = head.header("Last-Modified").value_or("");
    return probe;
}

enum class TryResult { complete, failed_silently, failed, ranges_ignored, fatal };

struct Part {
    const std::string& url;
    const net::Headers& headers;
    const net::HttpClient& client;
    const OutputFile& file;
    Sender<std::uint64_t>& pieces;
    Coordination& coordination;
    PrefixHasher* hasher;
    DownloadRecord* record;
    std::size_t index;
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t offset;  // the first byte still missing
    bool only_part;

    std::uint32_t retries = 0;
    Error error{};

    bool wants_everything_left() const { return end == kUnknownEnd; }

    // One request for the bytes from `offset` on. Data is written only when the answer is the
    // range asked for (or the whole file, when that is what was asked for).
    TryResult try_once() {
        net::Headers request_headers;
        // An unknown size asks for everything from `offset` in the open form.
        const bool open_ended = end == 0 || wants_everything_left();
        request_headers.emplace_back("Range", open_ended
                                                  ? "bytes=" + std::to_string(offset) + "-"
                                                  : "bytes=" + std::to_string(offset) + "-" + std::to_string(end));
        if (coordination.if_range) request_headers.emplace_back("If-Range", *coordination.if_range);
        request_headers.insert(request_headers.end(), headers.begin(), headers.end());
        bool accepted = false;
        bool saw_full_body_for_range = false;
        bool range_done = false;
        std::optional<Error> stop;
        auto on_head = [&](const net::HttpHead& head) {
            if (head.status == 206 && content_range_start(head) == offset) {
                accepted = true;
            } else if (head.status == 200 && offset == 0 && only_part) {
                accepted = true;
            } else if (head.status == 200) {
                saw_full_body_for_range = true;
            } else if (head.status == 206) {
                stop = Error(ErrorKind::http_status, "answer does not start at byte " + std::to_string(offset) +
                                                         ": Content-Range " +
                                                         std::string(head.header("Content-Range").value_or("missing")));
            } else {
                stop = Error(ErrorKind::http_status, net::status_cause(head));
            }
            return accepted;
        };
        auto on_piece = [&](std::string_view piece) -> Status {
            if (coordination.ranges_ignored.load(std::memory_order_relaxed)) return fail("ranges ignored");
            bool overflow = false;
            if (!wants_everything_left()) {
                const std::uint64_t left = end - offset + 1;
                overflow = piece.size() > left;
                if (overflow) piece = piece.substr(0, static_cast<std::size_t>(left));
            }
            if (auto written = file.write_at(offset, piece); !written) {
                stop = written.error();
                return written;
            }
            if (hasher != nullptr) hasher->written(offset, piece.size());
            offset += piece.size();
            if (record != nullptr) record->advance(index, offset);
            coordination.reported.fetch_add(piece.size(), std::memory_order_relaxed);
            if (auto sent = pieces.send(piece.size()); !sent) {
                stop = sent.error();
                return sent;
            }
            // A server that goes on sending past the range would otherwise be read for ever. A
            // response that ends with the range ends by itself and leaves its connection open
            // for the next piece.
            if (overflow) {
                range_done = true;
                return fail("the range is complete");
            }
            return {};
        };
        net::StreamOutcome outcome = client.get_stream(url, request_headers, on_head, on_piece);
        if (range_done) return TryResult::complete;
        if (saw_full_body_for_range) return TryResult::ranges_ignored;
        if (!outcome.head) {
            error = outcome.status ? Error(ErrorKind::network, "no response") : outcome.status.error();
            return TryResult::failed_silently;
        }
        if (stop && accepted) {  // the file or the channel failed: retrying cannot help
            error = *stop;
            return TryResult::fatal;
        }
        if (stop) {
            error = *stop;
            return TryResult::failed;
        }
        if (!outcome.status) {
            if (coordination.ranges_ignored.load()) return TryResult::ranges_ignored;
            error = outcome.status.error();
            return TryResult::failed;
        }
        if (!wants_everything_left() && offset <= end) {
            error = Error(ErrorKind::network, "body ended " + std::to_string(end - offset + 1) + " bytes early");
            return TryResult::failed;
        }
        return TryResult::complete;
    }

    Status run() {
        log::download().debug("start download {} part: {} {}", url, start, end);
        while (retries < kPartTries) {
            TryResult result = try_once();
            if (result == TryResult::complete) {
                log::download().debug("end download {} part: {}-{}", url, start, end);
                return {};
            }
            if (result == TryResult::ranges_ignored) {
                coordination.ranges_ignored.store(true);
                return fail("ranges ignored");
            }
            if (result == TryResult::fatal) return fail(error);
            ++retries;
            if (result == TryResult::failed)
                log::download().info("part retries {}, offset {}, download error: {}", retries, offset, error.message);
        }
        log::download().debug("end download {} part: {}-{}", url, start, end);
        // The text is the product's; the kind and the cause are the last try's.
        return fail(download_error(error.kind, cause_of(error)));
    }
};

// Hands the pieces of a download to the connections in file order, skipping what an earlier
// attempt completed, until one piece fails for good or the server turns out to ignore ranges.
class Schedule {
public:
    Schedule(const std::vector<PartRange>& pieces, const std::vector<std::uint64_t>& offsets)
        : pieces_(pieces), offsets_(offsets) {}

    std::optional<std::size_t> next() {
        std::lock_guard lock(mutex_);
        while (!stopped_ && next_ < pieces_.size() && offsets_[next_] > pieces_[next_].end) ++next_;
        if (stopped_ || next_ == pieces_.size()) return std::nullopt;
        return next_++;
    }

    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }

private:
    const std::vector<PartRange>& pieces_;
    const std::vector<std::uint64_t>& offsets_;
    std::mutex mutex_;
    std::size_t next_ = 0;
    bool stopped_ = false;
};

// The whole file from byte 0 in one stream, for servers that do not serve ranges.
Status download_whole(const std::string& url, const net::Headers& headers, const net::HttpClient& client,
                      const OutputFile& file, Sender<std::uint64_t>& pieces, Coordination& coordination,
                      PrefixHasher* hasher, std::uint64_t total_size) {
    log::download().info("{} ignores byte ranges, fetching it in one stream", url);
    ErrorKind last_cause = ErrorKind::download;
    std::string last_why;
    for (std::uint32_t attempt = 1; attempt <= kPartTries; ++attempt) {
        if (auto truncated = file.truncate(); !truncated) return truncated;
        if (hasher != nullptr) hasher->reset();
        std::uint64_t offset = 0;
        std::optional<Error> fatal;
        std::optional<Error> refused;
        auto on_head = [&](const net::HttpHead& head) {
            if (head.status == 200 || (head.status == 206 && content_range_start(head) == 0)) return true;
            refused = Error(ErrorKind::http_status, net::status_cause(head));
            return false;
        };
        auto on_piece = [&](std::string_view piece) -> Status {
            Status done = file.write_at(offset, piece);
            if (done) {
                if (hasher != nullptr) hasher->written(offset, piece.size());
                offset += piece.size();
                // Only bytes beyond what the abandoned parts already reported count as progress.
                const std::uint64_t reported = coordination.reported.load();
                if (offset > reported) {
                    coordination.reported.store(offset);
                    done = pieces.send(offset - reported);
                }
            }
            if (!done) fatal = done.error();
            return done;
        };
        net::StreamOutcome outcome = client.get_stream(url, headers, on_head, on_piece);
        if (fatal) return fail(*fatal);
        if (outcome.head && !refused && outcome.status && (total_size == 0 || offset == total_size)) return {};
        const std::string why = refused ? refused->message
                                : !outcome.status
                                    ? outcome.status.error().message
                                    : "got " + std::to_string(offset) + " of " + std::to_string(total_size) + " bytes";
        log::download().info("whole-file retries {}, download error: {}", attempt, why);
        last_cause = refused ? refused->kind : !outcome.status ? outcome.status.error().kind : ErrorKind::network;
        last_why = why;
    }
    return fail(download_error(last_cause, last_why));
}

}  // namespace

std::vector<PartRange> split_parts(std::uint64_t total_size, const PartPlan& plan) {
    std::uint64_t parts = 1;
    std::uint64_t part_size = total_size;
    if (total_size > plan.single_part_limit) {
        parts = std::min((total_size + plan.part_size - 1) / plan.part_size, plan.max_parts);
        part_size = (total_size + parts - 1) / parts;
    }
    std::vector<PartRange> ranges;
    for (std::uint64_t i = 0; i < parts; ++i) {
        // Unsigned wrap-around is intended: an unknown size (0) asks for everything.
        const std::uint64_t end = i + 1 == parts ? total_size - 1 : (i + 1) * part_size - 1;
        ranges.push_back({i * part_size, end});
    }
    return ranges;
}

std::vector<PartRange> split_pieces(std::uint64_t total_size, const PartPlan& plan) {
    std::vector<PartRange> parts = split_parts(total_size, plan);
    // One connection already hashes its bytes as they come; pieces would only cost it requests.
    if (parts.size() == 1 || plan.piece_size == 0) return parts;
    std::vector<PartRange> pieces;
    for (const PartRange& part : parts) {
        const std::uint64_t length = part.end - part.start + 1;
        const std::uint64_t count = length / plan.piece_size + (length % plan.piece_size != 0 ? 1 : 0);
        const std::uint64_t piece = (length + count - 1) / count;
        for (std::uint64_t start = part.start; start <= part.end; start += piece)
            pieces.push_back({start, std::min(start + piece - 1, part.end)});
    }
    return pieces;
}

Result<std::string> get_file_name(const std::string& url) {
    OI_TRY(parsed, net::parse_url(url));
    if (parsed->has_opaque_path()) return fail("url " + url + " has no file name");
    const auto& segments = parsed->path_segments();
    return ascii_lower(segments.empty() ? std::string() : segments.back());
}

Status download_file_concurrent(const std::string& url, const net::Headers& headers, const std::filesystem::path& path,
                                const net::HttpClient& client, Sender<std::uint64_t> pieces, std::uint64_t total_size,
                                const PartPlan& plan, std::uint64_t max_bytes, PrefixHasher* hasher,
                                const ResumeFrom* resume, bool ranges_served) {
    const std::vector<PartRange> ranges = split_parts(total_size, plan);
    const std::uint64_t part_size = total_size > plan.single_part_limit ? ranges.front().end + 1 : total_size;
    log::download().debug("{} total_size is: {}, parts is: {}, part_size is: {}", url, total_size, ranges.size(),
                          part_size);
    const auto file_pieces = std::make_shared<const std::vector<PartRange>>(split_pieces(total_size, plan));
    // Only a download of known size has pieces worth recording.
    const bool recorded = resume != nullptr && total_size > 0 && ranges_served;
    const bool resuming = recorded && resume->offsets && resume->offsets->size() == file_pieces->size();
    auto offsets = std::make_shared<std::vector<std::uint64_t>>();
    for (const PartRange& piece : *file_pieces) offsets->push_back(piece.start);
    if (resuming) *offsets = *resume->offsets;
    // Without a resume the old record goes before the file is cut, so no record ever describes
    // bytes that are no longer there.
    if (!resuming) discard_download(path);
    // Never through a link: the bytes would land in another file.
    OI_TRY(fd, open_own_file(path, O_WRONLY | O_CREAT | (resuming ? 0 : O_TRUNC)));
    auto file = std::make_shared<OutputFile>(*fd, max_bytes);
    auto coordination = std::make_shared<Coordination>();
    std::shared_ptr<DownloadRecord> record;
    if (recorded) {
        // Only bytes kept from an earlier response need the server to confirm they still fit.
        // A fresh download goes without: servers behind one name whose ETags differ (an ETag
        // made from an inode, say) would otherwise answer every range with the whole file.
        if (resuming) coordination->if_range = resume->remote.if_range();
        record = std::make_shared<DownloadRecord>(path, resume->remote, *file_pieces, *offsets);
        (void)record->save();
    }
    if (hasher != nullptr) {
        hasher->reset();
        if (auto opened = hasher->open(path); !opened) return opened;
    }
    // Bytes already in the file count as progress from the start.
    std::vector<PartRange> kept;
    for (std::size_t i = 0; i < file_pieces->size(); ++i)
        if ((*offsets)[i] > (*file_pieces)[i].start) kept.push_back({(*file_pieces)[i].start, (*offsets)[i] - 1});
    if (const std::uint64_t reused = kept_bytes(*file_pieces, *offsets); reused > 0) {
        coordination->reported.store(reused);
        if (auto sent = pieces.send(reused); !sent) return sent;
    }

    std::vector<Task<Status>> tasks;
    // What an earlier attempt left is hashed on a thread of its own while the rest arrives.
    if (hasher != nullptr && !kept.empty())
        tasks.push_back(Task<Status>::spawn([hasher, kept]() -> Status {
            for (const PartRange& range : kept) hasher->written(range.start, range.end - range.start + 1);
            return {};
        }));
    auto schedule = std::make_shared<Schedule>(*file_pieces, *offsets);
    const bool only_piece = file_pieces->size() == 1;
    if (!ranges_served) coordination->ranges_ignored.store(true);
    for (std::size_t connection = 0; ranges_served && connection < ranges.size(); ++connection)
        tasks.push_back(Task<Status>::spawn([=, sender = pieces, progress = record.get()]() mutable -> Status {
            while (auto index = schedule->next()) {
                const PartRange& piece = (*file_pieces)[*index];
                Part part{url,       headers,  client, *file,       sender,    *coordination,
                          hasher,    progress, *index, piece.start, piece.end, (*offsets)[*index],
                          only_piece};
                if (auto done = part.run(); !done) {
                    schedule->stop();
                    return done;
                }
            }
            return {};
        }));
    std::optional<Error> first_error;
    for (auto& task : tasks) {
        OI_TRY(joined, task.join());
        if (!*joined && !first_error) first_error = joined->error();
    }
    if (coordination->ranges_ignored.load()) {
        // One stream from byte 0 has no pieces to record; the record's saver stops before its
        // file goes, so it cannot bring it back.
        record.reset();
        std::error_code ec;
        std::filesystem::remove(record_path(path), ec);
        return download_whole(url, headers, client, *file, pieces, *coordination, hasher, total_size);
    }
    // The exact state, so the next attempt continues where every piece stopped.
    if (record) (void)record->save();
    if (first_error) return fail(*first_error);
    return {};
}

Result<std::string> download_file(const std::string& name, const std::string& url, const std::string& dir,
                                  const net::HttpClient& client, const net::Headers& headers, ProgressSender progress,
                                  const PartPlan& plan, std::uint64_t max_bytes) {
    OI_TRY(downloaded,
           download_file_verified(name, url, dir, client, headers, std::move(progress), std::nullopt, plan, max_bytes));
    return std::move(downloaded->path);
}

Result<DownloadedFile> download_file_verified(const std::string& name, const std::string& url, const std::string& dir,
                                              const net::HttpClient& client, const net::Headers& headers,
                                              ProgressSender progress, std::optional<DigestKind> digest,
                                              const PartPlan& plan, std::uint64_t max_bytes) {
    OI_TRY(file_name, get_file_name(url));
    const std::filesystem::path path = std::filesystem::path(dir) / *file_name;
    log::download().info("start download {} to {}", name, debug_quoted(path.string()));

    // The size comes from a range request for the first byte: the server sends one byte, and the
    // connection stays open for the pieces. A GET torn down after its head cost the whole
    // response's worth of bytes in flight, and a caching proxy went on fetching the file.
    std::optional<Probe> probe;
    ErrorKind size_cause = ErrorKind::download;
    std::string size_failure = "no answer to the size request";
    // Where the file is served from once the location's redirects are followed: they are followed
    // once, for the size request, and every piece goes to the end of the chain directly.
    std::string source = url;
    net::Headers probe_headers{{"Range", "bytes=0-0"}};
    probe_headers.insert(probe_headers.end(), headers.begin(), headers.end());
    for (int retries = 0; retries < 3 && !probe;) {
        std::uint64_t body = 0;
        auto outcome = client.get_stream(
            url, probe_headers, [](const net::HttpHead& head) { return head.status == 206; },
            [&body](std::string_view piece) -> Status {
                // A server that answers 206 but sends more than the byte asked for is not read on.
                body += piece.size();
                if (body > 1) return fail("more than the first byte");
                return {};
            });
        if (!outcome.head) {
            ++retries;
            log::download().debug("get total size error {}, retries: {}", url, retries);
            if (!outcome.status) {
                size_cause = outcome.status.error().kind;
                size_failure = outcome.status.error().message;
            }
            continue;
        }
        probe = read_probe(*outcome.head);
        if (!outcome.head->url.empty()) source = outcome.head->url;
        if (probe->total_size < 0) {
            size_cause = ErrorKind::http_status;
            size_failure = net::status_cause(*outcome.head);
        }
    }
    if (!probe || probe->total_size < 0) {
        log::download().info("download {} failed: {}", url, size_failure);
        return fail(download_error(size_cause, size_failure));
    }
    if (source != url) log::download().info("{} is served from {}: every piece is asked there", url, source);
    if (static_cast<std::uint64_t>(probe->total_size) > max_bytes) {
        log::download().info("{} announces {} bytes, more than the {} it may have", url, probe->total_size, max_bytes);
        return fail(download_error(ErrorKind::download, "it announces " + std::to_string(probe->total_size) +
                                                            " bytes, more than the " + std::to_string(max_bytes) +
                                                            " it may have"));
    }
    if (probe->empty) {
        // Nothing to fetch: a range request for an empty file could only be refused.
        discard_download(path);
        OI_TRY(fd, open_own_file(path, O_WRONLY | O_CREAT | O_TRUNC));
        ::close(*fd);
        return DownloadedFile{path.string(), std::nullopt, 0};
    }
    const std::optional<std::int64_t> total_size = probe->total_size;
    ResumeFrom resume{RemoteFile{url, 0, probe->etag, probe->last_modified}, std::nullopt};

    resume.remote.size = static_cast<std::uint64_t>(*total_size);
    std::uint64_t reused = 0;
    if (digest && *total_size > 0 && probe->ranges) {
        const std::vector<PartRange> ranges = split_pieces(resume.remote.size, plan);
        resume.offsets = load_record(path, resume.remote, ranges);
        if (resume.offsets) reused = kept_bytes(ranges, *resume.offsets);
        if (reused == resume.remote.size)
            log::download().info("{} is complete from an earlier download: {} bytes reused, none fetched", name,
                                 reused);
        else if (reused > 0)
            log::download().info("{} resumes an earlier download: {} of {} bytes reused", name, reused,
                                 resume.remote.size);
    }

    auto [piece_sender, pieces] = make_channel<std::uint64_t>(kChannelCapacity);
    std::shared_ptr<PrefixHasher> hasher = digest ? std::make_shared<PrefixHasher>(*digest) : nullptr;
    auto ranged = Task<Status>::spawn([url = source, headers, path, client, plan, max_bytes, hasher, resume,
                                       sender = std::move(piece_sender), size = static_cast<std::uint64_t>(*total_size),
                                       recorded = digest.has_value(), ranges = probe->ranges]() mutable {
        return download_file_concurrent(url, headers, path, client, std::move(sender), size, plan, max_bytes,
                                        hasher.get(), recorded ? &resume : nullptr, ranges);
    });
    std::uint64_t received = 0;
    while (auto count = pieces.recv()) {
        received += *count;
        if (auto sent = progress.send({name, received}); !sent) {
            pieces.close();  // lets the parts finish instead of waiting for room
            return fail(sent.error());
        }
    }
    OI_TRY(result, ranged.join());
    if (!*result) {
        const std::string cause = cause_of(result->error());
        log::download().info("download {} failed: {}", url, cause);
        return fail(download_error(result->error().kind, cause));
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return fail(download_error(ErrorKind::io, "the file is gone"));
    DownloadedFile downloaded{path.string(), std::nullopt, reused};
    // A digest that could not follow the download is left to the caller to compute from the file.
    if (hasher)
        if (auto computed = hasher->finish()) downloaded.digest = std::move(*computed);
    return downloaded;
}

}  // namespace oi::transfer
