#include "transfer/acquire.h"

#include "core/log.h"
#include "core/strings.h"
#include "transfer/digest.h"
#include "transfer/download_cache.h"
#include "transfer/resume.h"

namespace oi::transfer {

namespace {

// More than any honest server sends for a component of `size` bytes: twice the feed's size and
// some slack, or a generous fixed bound when the feed gives no size.
std::uint64_t size_limit(std::uint64_t size) {
    constexpr std::uint64_t kSlack = 64ull * 1024 * 1024;
    constexpr std::uint64_t kWithoutSize = 16ull * 1024 * 1024 * 1024;
    if (size == 0) return kWithoutSize;
    if (size > (kNoSizeLimit - kSlack) / 2) return kNoSizeLimit;
    return 2 * size + kSlack;
}

std::string seconds_text(std::chrono::milliseconds time) { return std::to_string((time.count() + 500) / 1000) + " s"; }

}  // namespace

std::optional<std::chrono::milliseconds> time_bound(std::uint64_t size, const TimeBounds& bounds) {
    if (size == 0) return std::nullopt;
    const std::uint64_t rate = std::max<std::uint64_t>(bounds.bytes_per_second, 1);
    // Whole milliseconds, without overflow for any size a feed may state.
    const std::uint64_t extra = size / rate * 1000 + size % rate * 1000 / rate;
    const auto limit = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 2);
    return bounds.base + std::chrono::milliseconds(static_cast<std::int64_t>(std::min(extra, limit)));
}

std::string digest_like(const std::string& path, const std::string& expected) {
    auto digest = expected.size() == kMd5HexLength ? calc_md5(path, false) : calc_sha512(path, true);
    return digest ? *digest : std::string();
}

bool digest_matches(const std::string& computed, const std::string& expected) {
    if (computed.empty()) return false;
    // Hexadecimal is case-free: an upper-case MD5 in a feed names the same bytes.
    if (expected.size() == kMd5HexLength) return computed == ascii_lower(expected);
    return computed == expected;
}

LocalComponent download_componment(const Component& component, const std::string& download_dir,
                                   const AlternateDigest& alternate_digest, ProgressSender progress,
                                   const net::ProxyVariables& proxies, const TimeBounds& bounds) {
    log::app().info("start download component {} {}, url: {} md5: {}", component.role, component.version, component.url,
                    component.md5);
    LocalComponent result{component.role, component.version, component.size, component.md5, std::nullopt};
    std::string last_wrong_digest;
    bool refetched_reused = false;
    // Set once a digest failed: the bytes may have come from a cache that holds an older file.
    bool revalidate = false;

    const auto bound = time_bound(component.size, bounds);
    const auto end_by = bound ? std::optional(std::chrono::steady_clock::now() + *bound) : std::nullopt;
    auto settings = net::client_settings(proxies, bounds.stall);
    if (settings) settings->end_by = end_by;
    auto client =
        settings ? net::HttpClient::create(std::move(*settings)) : Result<net::HttpClient>(fail(settings.error()));
    if (!client) {
        log::app().error("Failed to build request client: {}", client.error().message);
    } else {
        const RoleFolder folder(download_dir, component.role);
        std::error_code ec;
        std::filesystem::create_directories(folder.path(), ec);
        for (int attempt = 1; attempt <= kComponentAttempts; ++attempt) {
            log::app().debug("try download {}/3 {}", attempt, component.role);
            const std::string url = component.url + "?t=" + component.version;
            const auto kind = result.md5.empty() ? std::nullopt : std::optional(digest_kind_of(result.md5));
            auto downloaded = download_file_verified(component.role, url, folder.path().string(), *client,
                                                     revalidate ? kRevalidate : net::Headers{}, progress, kind,
                                                     kPartPlan, size_limit(component.size));
            if (!downloaded) {
                log::app().error("Failed to download {}/3 {}: {}", attempt, component.url,
                                 downloaded.error().with_cause());
                if (end_by && std::chrono::steady_clock::now() >= *end_by) {
                    log::app().error("{} did not arrive within {}, its bound for {} bytes: no further attempt",
                                     component.role, seconds_text(*bound), component.size);
                    break;
                }
                continue;
            }
            const std::string* path = &downloaded->path;
            if (result.md5.empty()) {
                log::app().warn("{} has no digest in the feed: installed without verification", component.role);
                result.path = *path;
                break;
            }
            const std::string computed = downloaded->digest ? *downloaded->digest : digest_like(*path, result.md5);
            if (digest_matches(computed, result.md5)) {
                result.path = *path;
                break;
            }
            log::app().info("{} md5 not match: {} != {}", component.role, computed, result.md5);
            // Whatever the bytes were, they are not the component: the next try starts afresh,
            // and from the server itself, past any cache that may have served them.
            discard_download(*path);
            if (!revalidate) log::app().info("{}: every further request asks caches to revalidate", component.role);
            revalidate = true;
            // Bytes kept from before may have been damaged on disk since; they say nothing about
            // the feed's digest, so they cost no attempt and are no evidence for the alternate one.
            if (downloaded->reused > 0 && !refetched_reused) {
                log::app().info("{} from an earlier download does not match its digest, fetching it again",
                                component.role);
                refetched_reused = true;
                --attempt;
                continue;
            }
            if (!last_wrong_digest.empty() && last_wrong_digest == computed) {
                auto alternate = alternate_digest ? alternate_digest(*client, component.role)
                                                  : Result<std::string>(fail("no alternate digest"));
                // The alternate feed may only replace a digest with another one: an empty digest
                // there must not switch verification off for a file that already failed it.
                if (!alternate || alternate->empty()) {
                    log::app().error("get md5 from alternate url error");
                    break;
                }
                log::app().info("{} get md5 from alternate url: {}", component.role, *alternate);
                result.md5 = *alternate;
                continue;
            }
            last_wrong_digest = computed;
        }
    }
    log::app().info("end download component {}", component.role);
    return result;
}

}  // namespace oi::transfer
