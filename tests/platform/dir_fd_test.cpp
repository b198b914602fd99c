/*
 * Exercises file operations that take an open directory's descriptor and a name inside it. The
 * tests make the calls through the descriptor and mostly check the outcome by path, with
 * std::filesystem or stat, as an independent view. One test is about symbolic links and
 * permissions, the other about what an error records.
 */
#include "platform/dir_fd.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

namespace talvor::platform {
namespace {

namespace fs = std::filesystem;

// Reduces results of different value types to one optional error, so they fit in one table. A
// success becomes nullopt, which the table's loop reports as a failure.
template <class T>
std::optional<OsError> error_of(const FileResult<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

TEST(DirFd, NamesAreResolvedInTheDirectoryWithoutFollowingLinks) {
  test::TempDir temp;
  fs::create_directory(temp.path() / "real");
  fs::create_directory_symlink(temp.path() / "real", temp.path() / "link");
  fs::create_symlink(temp.path() / "never", temp.path() / "dangling");
  auto root = open_file(temp.path(), OpenFor::Directory);
  ASSERT_TRUE(root.has_value());
  auto dir = duplicate(root->get());
  ASSERT_TRUE(dir.has_value());
  // The duplicate has to outlive the original descriptor: everything below runs on it alone.
  root->reset();

  EXPECT_TRUE(open_directory_at(dir->get(), "real").has_value());
  EXPECT_FALSE(open_directory_at(dir->get(), "link").has_value());
  // Each fallback is the opposite of the expected answer, so a failed call cannot pass for a right
  // one.
  EXPECT_EQ(is_symlink_at(dir->get(), "link").value_or(false), true);
  EXPECT_EQ(is_symlink_at(dir->get(), "real").value_or(true), false);

  // A link in the last place is never written through, even a dangling one.
  auto through = create_file_at(dir->get(), "dangling", 0600);
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(through.error().code, EEXIST);
  // Following the link would have created its missing target here.
  EXPECT_FALSE(fs::exists(temp.path() / "never"));

  ASSERT_TRUE(make_symlink_at("real", dir->get(), "made").has_value());
  EXPECT_EQ(fs::read_symlink(temp.path() / "made"), "real");
  ASSERT_TRUE(remove_file_at(dir->get(), "link").has_value());
  // Only the link was removed; the directory it pointed to is still there.
  EXPECT_TRUE(fs::is_directory(temp.path() / "real"));

  auto file = create_file_at(dir->get(), "f", 0600);
  ASSERT_TRUE(file.has_value());
  // The mode differs from the 0600 given at creation, so the check below shows that this call took
  // effect.
  ASSERT_TRUE(set_permissions(file->get(), 0640).has_value());
  struct stat st {};
  ASSERT_EQ(::stat((temp.path() / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(DirFd, FailuresCarryTheCallTheNameAndTheSystemText) {
  test::TempDir temp;
  fs::create_directory(temp.path() / "d");
  auto dir = open_file(temp.path(), OpenFor::Directory);
  ASSERT_TRUE(dir.has_value());

  struct Case {
    std::optional<OsError> error;
    const char* operation;
    const char* name;
    int code;
  };
  // Braced initialisers run in order, and these calls are all expected to fail, so "d" is still
  // there after the loop. EISDIR is Linux's answer to unlinking a directory; POSIX names EPERM.
  const Case cases[] = {
      {error_of(make_directory_at(dir->get(), "d", 0777)), "create", "d", EEXIST},
      {error_of(open_directory_at(dir->get(), "absent")), "open", "absent", ENOENT},
      {error_of(remove_file_at(dir->get(), "absent")), "remove", "absent", ENOENT},
      {error_of(remove_file_at(dir->get(), "d")), "remove", "d", EISDIR},
      {error_of(is_symlink_at(dir->get(), "absent")), "stat", "absent", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation + std::string(" ") + c.name);
    ASSERT_TRUE(c.error.has_value());
    EXPECT_EQ(c.error->operation, c.operation);
    EXPECT_EQ(c.error->path, c.name);
    EXPECT_EQ(c.error->code, c.code);
    EXPECT_EQ(c.error->text, std::strerror(c.code));
  }
  ASSERT_TRUE(remove_directory_at(dir->get(), "d").has_value());
  EXPECT_FALSE(fs::exists(temp.path() / "d"));
}

}  // namespace
}  // namespace talvor::platform
