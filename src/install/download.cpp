#include "install/archive.h"
#include "install/current_install.h"
#include "install/disk_budget.h"
#include "install/remove_tree.h"
#include "install/version_names.h"
#include "platform/file_io.h"
#include "runtime/runtime.h"
#include "runtime/wakeup.h"

#include <asio/post.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace talvor::install {
namespace {

namespace fs = std::filesystem;

// Writes the archive on the runtime's blocking pool, one write at a time and
// in order, while the caller goes on receiving. A piece counts as written once
// it is handed over; a failed write is reported by the next hand-over or by
// flush(). At most one piece is held here, so memory stays flat.
class AsyncFileWriter {
 public:
  AsyncFileWriter(platform::UniqueFd file, asio::any_io_executor pool)
      : shared_(std::make_shared<Shared>(std::move(file))), pool_(std::move(pool)) {}
  AsyncFileWriter(const AsyncFileWriter&) = delete;
  AsyncFileWriter& operator=(const AsyncFileWriter&) = delete;

  // Waits until the previous write has finished, then hands `piece` over.
  // Returns the error of an earlier write, if any; the piece is then dropped.
  asio::awaitable<std::optional<std::string>> write(std::string piece) {
    if (auto error = co_await settle()) co_return error;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->busy = true;
    }
    asio::post(pool_, [shared = shared_, piece = std::move(piece)] {
      std::optional<std::string> error;
      if (auto written = platform::write_all(shared->file.get(), piece); !written)
        error = std::move(written.error().text);
      {
        std::lock_guard lock(shared->mutex);
        shared->busy = false;
        if (error && !shared->error) shared->error = std::move(error);
      }
      shared->written.notify();
    });
    co_return std::nullopt;
  }

  // Waits until every piece handed over has been written, reports the first
  // failure, and closes the file.
  asio::awaitable<std::optional<std::string>> flush() {
    auto error = co_await settle();
    auto closed = platform::close_file(shared_->file);
    if (!closed && !error) error = std::move(closed.error().text);
    co_return error;
  }

  // Waits for the write in flight, ignoring its outcome (after a failure).
  asio::awaitable<void> abandon() { co_await settle(); }

  // Waits until everything handed over is on the file system; returns the
  // failure of a write, if any.
  asio::awaitable<std::optional<std::string>> idle() { co_return co_await settle(); }

 private:
  struct Shared {
    explicit Shared(platform::UniqueFd f) : file(std::move(f)) {}
    platform::UniqueFd file;
    std::mutex mutex;
    bool busy = false;
    std::optional<std::string> error;
    runtime::Wakeup written;
  };

  // Suspends until no write is in flight, without blocking the thread; the
  // caller resumes on its own executor.
  asio::awaitable<std::optional<std::string>> settle() {
    for (;;) {
      {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->busy) co_return shared_->error;
      }
      co_await shared_->written.wait();
    }
  }

  std::shared_ptr<Shared> shared_;
  asio::any_io_executor pool_;
};

// Deletes the partial archive (silently, at best effort) and fails with `error`.
asio::awaitable<std::expected<fs::path, InstallError>> discard(asio::any_io_executor blocking,
                                                               fs::path archive,
                                                               InstallError error) {
  auto remove = [archive] {
    std::error_code ignored;
    fs::remove(archive, ignored);
    return 0;
  };
  co_await runtime::run_blocking(blocking, std::move(remove));
  co_return std::unexpected(std::move(error));
}

}  // namespace

asio::awaitable<std::expected<fs::path, InstallError>> download_archive(
    fs::path data_dir, std::string url, std::string file_name, std::uint64_t disk_reserve,
    ProgressCallback on_progress, http::Client& client, asio::any_io_executor blocking) {
  const fs::path dir = download_dir(data_dir);
  const fs::path archive = dir / file_name;

  // A fresh download directory: whatever an earlier run left goes first.
  // (Lambdas are named before they are awaited: GCC 12 destroys one written
  // inline in a co_await expression twice.)
  auto prepare = [dir]() -> std::optional<std::string> {
    std::error_code ec;
    if (fs::is_symlink(dir, ec) && fs::is_directory(dir, ec)) {
      // A link the player made to a folder of theirs: the download goes
      // there, and only earlier archives of the launcher's are removed.
      for (const std::string& name : archives_in(dir)) {
        if (fs::remove(dir / platform::path_from_utf8(name), ec); ec) return ec.message();
      }
      return std::nullopt;
    }
    if (fs::exists(fs::symlink_status(dir, ec))) {
      if (auto removed = remove_tree(dir)) return removed.message();
    }
    fs::create_directories(dir, ec);
    if (ec) return ec.message();
    return std::nullopt;
  };
  auto prepared = co_await runtime::run_blocking(blocking, std::move(prepare));
  if (prepared) co_return std::unexpected(InstallError::io(*prepared));

  // From here on a failure deletes the partial archive (discard).
  // No overall time limit: a slow but steady download takes as long as it
  // needs; the client's connect and read timeouts still apply.
  http::Request request;
  request.url = url;
  auto sent = co_await client.send(std::move(request));
  if (!sent)
    co_return co_await discard(blocking, archive, InstallError::download(sent.error().text()));
  http::Response response = std::move(*sent);
  if (auto status = response.error_for_status(); !status)
    co_return co_await discard(blocking, archive, InstallError::download(status.error().text()));
  const std::optional<std::uint64_t> total = response.content_length();

  // The disk, not the grant, bounds what a host may send: a declared length
  // that cannot fit is refused before anything is written, and a body that
  // keeps coming is cut off before it eats into the reserve, whatever it
  // declared.
  DiskBudget budget(dir, disk_reserve);
  const auto measure = [&budget] {
    budget.measure();
    return 0;
  };
  auto first_measure = measure;
  co_await runtime::run_blocking(blocking, std::move(first_measure));
  if (total && !budget.fits_known(*total)) {
    auto error = InstallError::io(budget.shortfall(*total));
    response = http::Response();
    co_return co_await discard(blocking, archive, std::move(error));
  }

  // Created anew, never through a link: in a tmp/ that is a link to the
  // player's folder, a name left there after the launcher's archives went
  // is the player's, and stays as it is.
  auto create = [archive] { return platform::open_file(archive, platform::OpenFor::CreateNew); };
  auto file = co_await runtime::run_blocking(blocking, std::move(create));
  if (!file) co_return std::unexpected(InstallError::io(file.error().text));
  AsyncFileWriter writer(std::move(*file), blocking);

  DownloadProgress progress{0, total};
  for (;;) {
    auto piece = co_await response.next_piece();
    if (!piece) {
      co_await writer.abandon();
      co_return co_await discard(blocking, archive, InstallError::download(piece.error().text()));
    }
    if (!*piece) break;
    const std::size_t size = (*piece)->size();
    if (size == 0) continue;
    if (!budget.fits_known(size)) {
      // Asked again once what was handed over is on the file system, so the
      // answer counts it.
      std::optional<std::string> error = co_await writer.idle();
      if (!error) {
        auto again = measure;
        co_await runtime::run_blocking(blocking, std::move(again));
        if (!budget.fits_known(size)) error = budget.shortfall(size);
      }
      if (error) {
        response = http::Response();
        co_await writer.abandon();
        co_return co_await discard(blocking, archive, InstallError::io(*error));
      }
    }
    budget.charge(size);
    if (auto error = co_await writer.write(std::move(**piece))) {
      co_await writer.abandon();
      co_return co_await discard(blocking, archive, InstallError::io(*error));
    }
    progress.downloaded += size;
    if (on_progress) on_progress(progress);
  }
  if (auto error = co_await writer.flush())
    co_return co_await discard(blocking, archive, InstallError::io(*error));
  co_return archive;
}

}  // namespace talvor::install
