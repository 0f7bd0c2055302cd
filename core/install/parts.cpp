#include "core/install/parts.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <thread>
#include <variant>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/base/fd.hpp"
#include "core/base/files.hpp"
#include "core/install/below.hpp"
#include "core/install/chunk_store.hpp"
#include "core/install/fastcdc.hpp"
#include "core/install/install_run.hpp"
#include "core/install/manifest.hpp"

namespace kvr {

namespace {

// Room above ZSTD_compressBound for a chunk split into several frames (each frame adds a header
// and a checksum of a few bytes) or carrying a skippable frame.
constexpr uint64_t kFrameSlack = 64 * 1024;

// What the decoded bytes of a part start in; the buffer doubles from there.
constexpr size_t kFirstOutput = 64 * 1024;

Error bad_part() { return Error(Corrupt{"a downloaded part"}); }

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// The bandwidth wait; a stop request cuts it short. The part that was already fetched is stored
// either way.
void wait_for_bandwidth(BandwidthMeter::Clock::duration wait, const InstallControl& control) {
  if (wait <= BandwidthMeter::Clock::duration::zero()) return;
  control.wait_until_or_cancelled(BandwidthMeter::Clock::now() + wait);
}

}  // namespace

std::filesystem::path store_chunk(const std::filesystem::path& store_dir, const std::string& hash,
                                  std::string_view bytes) {
  const std::string temp_name = fmt::format("{}.part", hash);
  const auto temp = store_dir / temp_name;
  const auto path = store_dir / hash;
  // A link planted at the temporary name is replaced, never written through; the rename
  // replaces one at the chunk's name.
  Fd fd = create_file_below(store_dir, temp_name);
  write_all(fd.get(), bytes);
  fd.close();
  if (::rename(temp.c_str(), path.c_str()) != 0) throw system_error(errno);
  return path;
}

std::string part_key(std::string_view hash) {
  return fmt::format("chunks/{}/{}.zst", hash.substr(0, 2), hash);
}

std::string decode_part(std::string_view body, uint64_t size) {
  if (body.empty()) throw bad_part();
  // No chunk of a build is larger than the chunker cuts, whatever the manifest claims.
  if (size > kLauncherChunkSizes.max_size) throw bad_part();
  if (body.size() > ZSTD_compressBound(size_t(size)) + kFrameSlack) throw bad_part();

  try {
    std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
    if (!dctx) throw system_error(ENOMEM);

    // The output grows with what the body decodes to, up to the declared size, so a small body
    // never costs the memory its manifest entry claims.
    std::string out(std::min<size_t>(size_t(size), kFirstOutput), '\0');
    ZSTD_inBuffer in{body.data(), body.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    // Once the declared size is reached the decoder only gets a one-byte probe: any byte landing
    // there means the part decodes to more than it should.
    char extra;
    ZSTD_outBuffer probe{&extra, 1, 0};
    size_t last = 1;  // 0 when the frame read last has ended and is flushed
    while (in.pos < in.size || last != 0) {
      if (o.pos == o.size && o.size < size) {
        out.resize(size_t(std::min<uint64_t>(size, uint64_t(o.size) * 2)));
        o.dst = out.data();
        o.size = out.size();
      }
      ZSTD_outBuffer* target = o.pos < o.size ? &o : &probe;
      const size_t in_before = in.pos;
      const size_t out_before = target->pos;
      last = ZSTD_decompressStream(dctx.get(), target, &in);
      if (ZSTD_isError(last) || probe.pos != 0) throw bad_part();
      // No progress with nothing left to read: the body ends inside a frame.
      if (in.pos == in_before && target->pos == out_before) throw bad_part();
    }
    if (o.pos != size) throw bad_part();
    return out;
  } catch (const std::bad_alloc&) {
    throw system_error(ENOMEM);
  }
}

std::string read_part(PartSource& source, const std::string& hash, uint64_t size) {
  std::string body = source.fetch_part(part_key(hash));
  std::string bytes = decode_part(body, size);
  if (sha256_hex(bytes) != hash) throw bad_part();
  return bytes;
}

std::vector<PartToFetch> parts_to_fetch(const std::vector<const ManifestFile*>& files_to_fix,
                                        const std::unordered_set<std::string>& patched_paths,
                                        const ChunkPlaces& chunk_places) {
  std::vector<PartToFetch> parts;
  std::unordered_set<std::string> planned;
  for (const ManifestFile* file : files_to_fix) {
    if (patched_paths.contains(file->path)) continue;
    for (const ChunkPair& chunk : file->chunks) {
      if (chunk_places.contains(chunk.hash) || !planned.insert(chunk.hash).second) continue;
      parts.push_back({chunk.hash, chunk.size});
    }
  }
  return parts;
}

uint64_t reused_bytes(const std::vector<const ManifestFile*>& files_to_fix,
                      const std::unordered_set<std::string>& patched_paths,
                      const std::vector<PartToFetch>& parts) {
  uint64_t assembled = 0;
  for (const ManifestFile* file : files_to_fix) {
    if (!patched_paths.contains(file->path)) assembled += file->size;
  }
  uint64_t fetched = 0;
  for (const auto& p : parts) fetched += p.size;
  return assembled > fetched ? assembled - fetched : 0;
}

std::vector<StoredPart> download_parts(const PhaseContext& phase,
                                       const std::filesystem::path& store_dir,
                                       const std::vector<PartToFetch>& parts, const PartSink& sink,
                                       const std::function<void(const StoredPart&)>& on_stored) {
  uint64_t total = 0;
  for (const auto& p : parts) total += p.size;
  if (total != 0) {
    send_progress(phase.progress, phase.build, InstallPhase::Downloading, 0, total, 0, 0,
                  phase.run_total.load(), 0);
  }
  BandwidthMeter meter;

  std::mutex lock;  // the done counter, the reports and the results
  uint64_t done = 0;
  std::vector<std::variant<StoredPart, std::exception_ptr>> results;
  results.reserve(parts.size());
  std::atomic<size_t> next{0};

  auto download = [&](const PartToFetch& part) {
    check_control(phase.control);
    std::string bytes = read_part(phase.source, part.hash, part.size);
    wait_for_bandwidth(meter.arrive(part.size, phase.control.bandwidth_limit()), phase.control);
    // Each part has a place of its own, so the workers write in parallel; what the run records
    // stays under the lock.
    ChunkPlace place =
        sink ? sink(part, bytes) : StoreFile{store_chunk(store_dir, part.hash, bytes)};
    std::lock_guard guard(lock);
    done += part.size;
    const uint64_t run_total = phase.run_total.fetch_add(part.size) + part.size;
    send_progress(phase.progress, phase.build, InstallPhase::Downloading, done, total, 0, 0,
                  run_total, meter.rate(done));
    results.emplace_back(StoredPart{part.hash, std::move(place)});
    if (on_stored) on_stored(std::get<StoredPart>(results.back()));
  };
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < parts.size();) {
      try {
        download(parts[i]);
      } catch (...) {
        std::lock_guard guard(lock);
        results.emplace_back(std::current_exception());
      }
    }
  };
  {
    std::vector<std::jthread> workers;
    const size_t n = std::min(kMaxDownloads, parts.size());
    for (size_t i = 0; i < n; ++i) workers.emplace_back(worker);
  }

  std::vector<StoredPart> stored;
  stored.reserve(results.size());
  for (auto& r : results) {
    if (auto* e = std::get_if<std::exception_ptr>(&r)) std::rethrow_exception(*e);
    stored.push_back(std::move(std::get<StoredPart>(r)));
  }
  return stored;
}

BandwidthMeter::Clock::duration BandwidthMeter::arrive(uint64_t size, uint64_t limit,
                                                       Clock::time_point now) {
  std::lock_guard lock(mutex_);
  bytes_ += size;
  if (limit == 0) return Clock::duration::zero();
  const std::chrono::duration<double> target(double(bytes_) / double(limit));
  const auto elapsed = now > start_ ? now - start_ : Clock::duration::zero();
  const auto target_d = std::chrono::duration_cast<Clock::duration>(target);
  return elapsed < target_d ? target_d - elapsed : Clock::duration::zero();
}

uint64_t BandwidthMeter::rate(uint64_t done_bytes, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  double seconds = now > start_ ? std::chrono::duration<double>(now - start_).count() : 0.0;
  if (seconds < 0.001) seconds = 0.001;
  const double r = double(done_bytes) / seconds;
  if (!(r > 0)) return 0;
  if (r >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(r);
}

}  // namespace kvr
