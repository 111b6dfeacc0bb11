#include "transfer/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

enum class TryResult { complete, failed_silently, failed, ranges_ignored, fatal };

// One piece of a download on one connection, tried up to kPartTries times from its first missing
// byte.
struct Part {
    const DownloadRequest& request;
    const OutputFile& file;
    Sender<std::uint64_t>& pieces;
    Coordination& coordination;
    DownloadRecord* record;
    std::size_t index;
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t offset;  // the first byte still missing
    bool only_part;

    std::uint32_t retries = 0;
    Error error{};

    // What one try has seen so far.
    struct Try {
        bool accepted = false;
        bool whole_file = false;  // a 200 to a range request: the server ignores ranges
        bool range_done = false;
        std::optional<Error> stop;
    };

    bool wants_everything_left() const { return end == kUnknownEnd; }

    net::Headers range_headers() const {
        net::Headers headers;
        // An unknown size asks for everything from `offset` in the open form.
        const bool open_ended = end == 0 || wants_everything_left();
        headers.emplace_back("Range", open_ended ? "bytes=" + std::to_string(offset) + "-"
                                                 : "bytes=" + std::to_string(offset) + "-" + std::to_string(end));
        if (coordination.if_range) headers.emplace_back("If-Range", *coordination.if_range);
        headers.insert(headers.end(), request.headers.begin(), request.headers.end());
        return headers;
    }

    // Data is written only when the answer is the range asked for (or the whole file, when that
    // is what was asked for).
    bool take_head(const net::HttpHead& head, Try& now) const {
        if (head.status == 206 && content_range_start(head) == offset) {
            now.accepted = true;
        } else if (head.status == 200 && offset == 0 && only_part) {
            now.accepted = true;
        } else if (head.status == 200) {
            now.whole_file = true;
        } else if (head.status == 206) {
            now.stop = Error(ErrorKind::http_status, "answer does not start at byte " + std::to_string(offset) +
                                                         ": Content-Range " +
                                                         std::string(head.header("Content-Range").value_or("missing")));
        } else {
            now.stop = Error(ErrorKind::http_status, net::status_cause(head));
        }
        return now.accepted;
    }

    Status take_piece(std::string_view piece, Try& now) {
        if (coordination.ranges_ignored.load(std::memory_order_relaxed)) return fail("ranges ignored");
        bool overflow = false;
        if (!wants_everything_left()) {
            const std::uint64_t left = end - offset + 1;
            overflow = piece.size() > left;
            if (overflow) piece = piece.substr(0, static_cast<std::size_t>(left));
        }
        Status done = file.write_at(offset, piece);
        if (done) {
            if (request.hasher != nullptr) request.hasher->written(offset, piece.size());
            offset += piece.size();
            if (record != nullptr) record->advance(index, offset);
            coordination.reported.fetch_add(piece.size(), std::memory_order_relaxed);
            done = pieces.send(piece.size());
        }
        if (!done) {
            now.stop = done.error();
            return done;
        }
        // A server that goes on sending past the range would otherwise be read for ever. A
        // response that ends with the range ends by itself and leaves its connection open for
        // the next piece.
        if (overflow) {
            now.range_done = true;
            return fail("the range is complete");
        }
        return {};
    }

    TryResult judge(const net::StreamOutcome& outcome, const Try& now) {
        if (now.range_done) return TryResult::complete;
        if (now.whole_file) return TryResult::ranges_ignored;
        if (!outcome.head) {
            error = outcome.status ? Error(ErrorKind::network, "no response") : outcome.status.error();
            return TryResult::failed_silently;
        }
        if (now.stop) {
            error = *now.stop;
            // The file or the channel failed: retrying cannot help.
            return now.accepted ? TryResult::fatal : TryResult::failed;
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

    // One request for the bytes from `offset` on.
    TryResult try_once() {
        Try now;
        net::StreamOutcome outcome = request.client.get_stream(
            request.url, range_headers(), [&](const net::HttpHead& head) { return take_head(head, now); },
            [&](std::string_view piece) { return take_piece(piece, now); });
        return judge(outcome, now);
    }

    Status run() {
        log::download().debug("start download {} part: {} {}", request.url, start, end);
        while (retries < kPartTries) {
            TryResult result = try_once();
            if (result == TryResult::complete) {
                log::download().debug("end download {} part: {}-{}", request.url, start, end);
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
        log::download().debug("end download {} part: {}-{}", request.url, start, end);
        // The text is the product's; the kind and the cause are the last try's.
        return fail(download_error(error.kind, cause_of(error)));
    }
};

// The whole file from byte 0 in one stream, for servers that do not serve ranges.
Status download_whole(const DownloadRequest& request, const OutputFile& file, Sender<std::uint64_t>& pieces,
                      Coordination& coordination) {
    log::download().info("{} ignores byte ranges, fetching it in one stream", request.url);
    PrefixHasher* hasher = request.hasher;
    Error last{ErrorKind::download, ""};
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
        net::StreamOutcome outcome = request.client.get_stream(request.url, request.headers, on_head, on_piece);
        if (fatal) return fail(*fatal);
        const std::uint64_t total = request.total_size;
        if (outcome.head && !refused && outcome.status && (total == 0 || offset == total)) return {};
        last = refused           ? *refused
               : !outcome.status ? outcome.status.error()
                                 : Error(ErrorKind::network,
                                         "got " + std::to_string(offset) + " of " + std::to_string(total) + " bytes");
        log::download().info("whole-file retries {}, download error: {}", attempt, last.message);
    }
    return fail(download_error(last.kind, last.message));
}

// The pieces of a download and the first byte each still misses.
struct PieceState {
    std::vector<PartRange> pieces;
    std::vector<std::uint64_t> offsets;
    bool recorded = false;  // the pieces' progress is recorded beside the file
    bool resuming = false;  // the offsets come from the record of an earlier attempt
};

PieceState piece_state(const DownloadRequest& request) {
    PieceState state{split_pieces(request.total_size, request.plan), {}, false, false};
    // Only a download of known size has pieces worth recording.
    state.recorded = request.resume && request.total_size > 0 && request.ranges;
    state.resuming =
        state.recorded && request.resume->offsets && request.resume->offsets->size() == state.pieces.size();
    if (state.resuming) {
        state.offsets = *request.resume->offsets;
    } else {
        for (const PartRange& piece : state.pieces) state.offsets.push_back(piece.start);
    }
    return state;
}

// Bytes already in the file count as progress from the start, and are hashed on a thread of
// their own while the rest arrives.
Status count_kept_bytes(const DownloadRequest& request, const PieceState& state, Coordination& coordination,
                        Sender<std::uint64_t>& pieces, std::vector<Task<Status>>& tasks) {
    std::vector<PartRange> kept;
    for (std::size_t i = 0; i < state.pieces.size(); ++i)
        if (state.offsets[i] > state.pieces[i].start) kept.push_back({state.pieces[i].start, state.offsets[i] - 1});
    if (request.hasher != nullptr && !kept.empty())
        tasks.push_back(Task<Status>::spawn([hasher = request.hasher, kept]() -> Status {
            for (const PartRange& range : kept) hasher->written(range.start, range.end - range.start + 1);
            return {};
        }));
    const std::uint64_t reused = kept_bytes(state.pieces, state.offsets);
    if (reused == 0) return {};
    coordination.reported.store(reused);
    return pieces.send(reused);
}

// The first failure of any task, once every one has ended.
std::optional<Error> join_all(std::vector<Task<Status>>& tasks) {
    std::optional<Error> first;
    for (auto& task : tasks) {
        auto joined = task.join();
        if (first) continue;
        if (!joined)
            first = joined.error();
        else if (!*joined)
            first = joined->error();
    }
    return first;
}

// The record of the pieces' progress beside the file, when the download is recorded.
std::unique_ptr<DownloadRecord> start_record(const DownloadRequest& request, const PieceState& state,
                                             Coordination& coordination) {
    if (!state.recorded) return nullptr;
    // Only bytes kept from an earlier response need the server to confirm they still fit. A
    // fresh download goes without: servers behind one name whose ETags differ (an ETag made from
    // an inode, say) would otherwise answer every range with the whole file.
    if (state.resuming) coordination.if_range = request.resume->remote.if_range();
    auto record = std::make_unique<DownloadRecord>(request.path, request.resume->remote, state.pieces, state.offsets);
    (void)record->save();
    return record;
}

// One connection: takes the next piece in file order until none is left or one fails for good,
// which stops the others too.
Status run_connection(const DownloadRequest& request, const PieceState& state, PieceSchedule& schedule,
                      const OutputFile& file, Sender<std::uint64_t>& pieces, Coordination& coordination,
                      DownloadRecord* record) {
    const bool only_piece = state.pieces.size() == 1;
    while (auto index = schedule.next()) {
        const PartRange& piece = state.pieces[*index];
        Part part{request, file,        pieces,    coordination,          record,
                  *index,  piece.start, piece.end, state.offsets[*index], only_piece};
        if (auto done = part.run(); !done) {
            schedule.stop();
            return done;
        }
    }
    return {};
}

}  // namespace

Result<std::string> get_file_name(const std::string& url) {
    OI_TRY(parsed, net::parse_url(url));
    if (parsed->has_opaque_path()) return fail("url " + url + " has no file name");
    const auto& segments = parsed->path_segments();
    return ascii_lower(segments.empty() ? std::string() : segments.back());
}

Status download_file_concurrent(const DownloadRequest& request, Sender<std::uint64_t> pieces) {
    const std::vector<PartRange> ranges = split_parts(request.total_size, request.plan);
    const std::uint64_t part_size =
        request.total_size > request.plan.single_part_limit ? ranges.front().end + 1 : request.total_size;
    log::download().debug("{} total_size is: {}, parts is: {}, part_size is: {}", request.url, request.total_size,
                          ranges.size(), part_size);
    const PieceState state = piece_state(request);
    // Without a resume the old record goes before the file is cut, so no record ever describes
    // bytes that are no longer there.
    if (!state.resuming) discard_download(request.path);
    // Never through a link: the bytes would land in another file.
    OI_TRY(fd, open_own_file(request.path, O_WRONLY | O_CREAT | (state.resuming ? 0 : O_TRUNC)));
    const OutputFile file(*fd, request.max_bytes);
    Coordination coordination;
    std::unique_ptr<DownloadRecord> record = start_record(request, state, coordination);
    if (request.hasher != nullptr) {
        request.hasher->reset();
        if (auto opened = request.hasher->open(request.path); !opened) return opened;
    }
    PieceSchedule schedule(state.pieces, state.offsets);
    // Declared last, so every task has ended before anything it uses goes.
    std::vector<Task<Status>> tasks;
    if (auto counted = count_kept_bytes(request, state, coordination, pieces, tasks); !counted) {
        (void)join_all(tasks);
        return counted;
    }
    if (!request.ranges) coordination.ranges_ignored.store(true);
    for (std::size_t connection = 0; request.ranges && connection < ranges.size(); ++connection)
        tasks.push_back(Task<Status>::spawn([&, sender = pieces]() mutable -> Status {
            return run_connection(request, state, schedule, file, sender, coordination, record.get());
        }));
    const std::optional<Error> first_error = join_all(tasks);
    if (coordination.ranges_ignored.load()) {
        // One stream from byte 0 has no pieces to record; the record's saver stops before its
        // file goes, so it cannot bring it back.
        record.reset();
        std::error_code ec;
        std::filesystem::remove(record_path(request.path), ec);
        return download_whole(request, file, pieces, coordination);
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

namespace {

// What the size request found, and where the file is served from once the location's redirects
// are followed: they are followed once, for the size request, and every piece goes to the end of
// the chain directly.
struct SizeProbe {
    SizeAnswer answer;
    std::string source;
};

// The size comes from a range request for the first byte: the server sends one byte, and the
// connection stays open for the pieces. A GET torn down after its head would cost the whole
// response's worth of bytes in flight, and a caching proxy would go on fetching the file.
Result<SizeProbe> ask_size(const std::string& url, const net::Headers& headers, const net::HttpClient& client) {
    net::Headers probe_headers{{"Range", "bytes=0-0"}};
    probe_headers.insert(probe_headers.end(), headers.begin(), headers.end());
    Error failure = download_error(ErrorKind::download, "no answer to the size request");
    for (int retries = 0; retries < 3;) {
        std::uint64_t body = 0;
        auto outcome = client.get_stream(
            url, probe_headers, [](const net::HttpHead& head) { return head.status == 206; },
            [&body](std::string_view piece) -> Status {
                // A server that answers 206 but sends more than the byte asked for is not read on.
                body += piece.size();
                if (body > 1) return fail("more than the first byte");
                return {};
            });
        if (outcome.head) {
            SizeProbe probe{read_size_answer(*outcome.head), outcome.head->url.empty() ? url : outcome.head->url};
            if (probe.answer.total_size >= 0) return probe;
            failure = download_error(ErrorKind::http_status, net::status_cause(*outcome.head));
            break;
        }
        ++retries;
        log::download().debug("get total size error {}, retries: {}", url, retries);
        if (!outcome.status) failure = download_error(outcome.status.error().kind, outcome.status.error().message);
    }
    log::download().info("download {} failed: {}", url, failure.cause);
    return fail(std::move(failure));
}

// Where an earlier attempt or run left this file, when its digest will tell a bad file: the
// bytes kept, logged when there are any.
std::uint64_t find_resume(const std::string& name, const std::filesystem::path& path, const PartPlan& plan,
                          ResumeFrom& resume) {
    const std::vector<PartRange> ranges = split_pieces(resume.remote.size, plan);
    resume.offsets = load_record(path, resume.remote, ranges);
    const std::uint64_t reused = resume.offsets ? kept_bytes(ranges, *resume.offsets) : 0;
    if (reused == resume.remote.size)
        log::download().info("{} is complete from an earlier download: {} bytes reused, none fetched", name, reused);
    else if (reused > 0)
        log::download().info("{} resumes an earlier download: {} of {} bytes reused", name, reused, resume.remote.size);
    return reused;
}

// Passes the pieces' lengths on as (name, bytes so far) until the download ends.
Status relay_progress(const std::string& name, Receiver<std::uint64_t>& pieces, ProgressSender& progress) {
    std::uint64_t received = 0;
    while (auto count = pieces.recv()) {
        received += *count;
        if (auto sent = progress.send({name, received}); !sent) {
            pieces.close();  // lets the parts finish instead of waiting for room
            return sent;
        }
    }
    return {};
}

// The file a download completed, with the digest computed while it arrived. A digest that could
// not follow the download is left to the caller to compute from the file.
Result<DownloadedFile> downloaded_file(const std::filesystem::path& path, PrefixHasher* hasher, std::uint64_t reused) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return fail(download_error(ErrorKind::io, "the file is gone"));
    DownloadedFile downloaded{path.string(), std::nullopt, reused};
    if (hasher != nullptr)
        if (auto computed = hasher->finish()) downloaded.digest = std::move(*computed);
    return downloaded;
}

}  // namespace

Result<DownloadedFile> download_file_verified(const std::string& name, const std::string& url, const std::string& dir,
                                              const net::HttpClient& client, const net::Headers& headers,
                                              ProgressSender progress, std::optional<DigestKind> digest,
                                              const PartPlan& plan, std::uint64_t max_bytes) {
    OI_TRY(file_name, get_file_name(url));
    const std::filesystem::path path = std::filesystem::path(dir) / *file_name;
    log::download().info("start download {} to {}", name, debug_quoted(path.string()));
    OI_TRY(probe, ask_size(url, headers, client));
    const SizeAnswer& size = probe->answer;
    if (probe->source != url)
        log::download().info("{} is served from {}: every piece is asked there", url, probe->source);
    if (static_cast<std::uint64_t>(size.total_size) > max_bytes) {
        log::download().info("{} announces {} bytes, more than the {} it may have", url, size.total_size, max_bytes);
        return fail(download_error(ErrorKind::download, "it announces " + std::to_string(size.total_size) +
                                                            " bytes, more than the " + std::to_string(max_bytes) +
                                                            " it may have"));
    }
    if (size.empty) {
        // Nothing to fetch: a range request for an empty file could only be refused.
        discard_download(path);
        OI_TRY(fd, open_own_file(path, O_WRONLY | O_CREAT | O_TRUNC));
        ::close(*fd);
        return DownloadedFile{path.string(), std::nullopt, 0};
    }
    const auto total = static_cast<std::uint64_t>(size.total_size);
    ResumeFrom resume{RemoteFile{url, total, size.etag, size.last_modified}, std::nullopt};
    const std::uint64_t reused = digest && total > 0 && size.ranges ? find_resume(name, path, plan, resume) : 0;

    auto [piece_sender, pieces] = make_channel<std::uint64_t>(kChannelCapacity);
    auto hasher = digest ? std::make_shared<PrefixHasher>(*digest) : nullptr;
    // Since the digest will tell a bad file, only a download with one is recorded and continued.
    DownloadRequest request{probe->source, headers,      path,
                            client,        total,        plan,
                            max_bytes,     hasher.get(), digest ? std::optional(resume) : std::nullopt,
                            size.ranges};
    auto ranged =
        Task<Status>::spawn([request = std::move(request), hasher, sender = std::move(piece_sender)]() mutable {
            return download_file_concurrent(request, std::move(sender));
        });
    if (auto relayed = relay_progress(name, pieces, progress); !relayed) return fail(relayed.error());
    OI_TRY(result, ranged.join());
    if (!*result) {
        const std::string cause = cause_of(result->error());
        log::download().info("download {} failed: {}", url, cause);
        return fail(download_error(result->error().kind, cause));
    }
    return downloaded_file(path, hasher.get(), reused);
}

}  // namespace oi::transfer
