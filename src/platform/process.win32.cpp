#include "platform/process.h"
#include "platform/command_line.win32.h"
#include "platform/own_process.win32.h"
#include "platform/test_hooks.win32.h"
#include "platform/wide.win32.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

namespace talvor::platform {
namespace {

using Handle = UniqueHandle;

std::string last_error_text() {
  return windows_error_text(::GetLastError());
}

std::string invalid_parameter() {
  return windows_error_text(ERROR_INVALID_PARAMETER);
}

bool same_variable_name(std::wstring_view a, std::wstring_view b) {
  // Windows compares variable names without regard to case.
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// This process's environment with `overrides` put in place of (or next to)
// the variables of the same name, as the double-NUL-terminated block
// CreateProcessW takes.
std::wstring environment_block(
    const std::vector<std::pair<std::wstring, std::wstring>>& overrides) {
  std::wstring block;
  wchar_t* current = ::GetEnvironmentStringsW();
  if (current != nullptr) {
    for (const wchar_t* entry = current; *entry != L'\0';) {
      const std::wstring_view text(entry);
      // Entries like "=C:=C:\games" keep the drive's current folder; their
      // name starts after the first character.
      const std::wstring_view name = text.substr(0, text.find(L'=', 1));
      bool replaced = false;
      for (const auto& [override_name, value] : overrides)
        replaced |= same_variable_name(name, override_name);
      if (!replaced) {
        block += text;
        block += L'\0';
      }
      entry += text.size() + 1;
    }
    ::FreeEnvironmentStringsW(current);
  }
  for (const auto& [name, value] : overrides) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

struct Started {
  Handle process;
  Handle thread;
};

std::atomic<test_hooks::ProcessEndObserver> g_end_observer{nullptr};

std::expected<Started, std::string> start(const ProcessSpec& launch) {
  std::vector<std::wstring> arguments;
  for (const std::string& argument : launch.arguments) {
    // An argument cannot carry a NUL character; cutting it there would hand
    // the program a different text than it was meant to get.
    auto wide = widen(argument);
    if (!wide || wide->find(L'\0') != std::wstring::npos)
      return std::unexpected(invalid_parameter());
    arguments.push_back(std::move(*wide));
  }
  std::vector<std::pair<std::wstring, std::wstring>> overrides;
  for (const auto& [name, value] : launch.environment) {
    auto wide_name = widen(name);
    auto wide_value = widen(value);
    if (name.empty() || !wide_name || !wide_value ||
        wide_name->find_first_of(std::wstring_view(L"=\0", 2)) != std::wstring::npos ||
        wide_value->find(L'\0') != std::wstring::npos) {
      return std::unexpected(invalid_parameter());
    }
    overrides.emplace_back(std::move(*wide_name), std::move(*wide_value));
  }

  // The program is named by its full path, so no search order decides which
  // file starts.
  std::error_code ec;
  const std::filesystem::path executable =
      launch.program.is_absolute() ? launch.program : std::filesystem::absolute(launch.program, ec);
  if (ec) return std::unexpected(ec.message());
  const std::wstring program = executable.wstring();
  if (program.find(L'"') != std::wstring::npos) return std::unexpected(invalid_parameter());
  std::wstring line = command_line(program, arguments);

  // With an output file, the standard streams go there and are the only
  // handles the child inherits. Without one it inherits nothing: a game gets
  // no handle of the launcher's (not even a socket a library left
  // inheritable), and a console child still finds its console.
  Handle output;
  Handle input;
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup.StartupInfo;
  InheritedHandles attributes;
  if (launch.output) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const DWORD access = launch.append_output ? FILE_APPEND_DATA : GENERIC_WRITE;
    const DWORD disposition = launch.append_output ? OPEN_ALWAYS : CREATE_ALWAYS;
    output.reset(::CreateFileW(launch.output->c_str(), access,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                               disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (output.get() == INVALID_HANDLE_VALUE) {
      output.release();
      return std::unexpected(last_error_text());
    }
    input = inheritable_standard_handle(STD_INPUT_HANDLE);
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = output.get();
    startup.StartupInfo.hStdError = output.get();
    std::vector<HANDLE> inherited{output.get()};
    if (input) inherited.push_back(input.get());
    if (!attributes.set(std::move(inherited))) return std::unexpected(last_error_text());
    startup.lpAttributeList = attributes.list();
  }

  std::wstring environment;
  if (!overrides.empty()) environment = environment_block(overrides);
  const std::wstring working_dir = launch.working_dir.wstring();

  // No creation flags beyond what the arguments themselves need: the child's
  // window shows as it chooses, it is in no job and no group of its own, and
  // it outlives the launcher.
  const DWORD flags = (environment.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT) |
                      (attributes.list() != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr,
                        attributes.list() != nullptr ? TRUE : FALSE, flags,
                        environment.empty() ? nullptr : environment.data(),
                        working_dir.empty() ? nullptr : working_dir.c_str(), &startup.StartupInfo,
                        &info)) {
    return std::unexpected(last_error_text());
  }
  return Started{Handle(info.hProcess), Handle(info.hThread)};
}

}  // namespace

namespace test_hooks {

void set_process_end_observer(ProcessEndObserver observer) {
  g_end_observer.store(observer);
}

}  // namespace test_hooks

// A detached thread owns the process's handles: it waits for the process to
// end, reads its exit status, which nobody asks for, and closes them.
std::expected<void, std::string> spawn_detached(const ProcessSpec& launch) {
  auto started = start(launch);
  if (!started) return std::unexpected(std::move(started.error()));
  auto wait = [process = std::move(started->process),
               thread = std::move(started->thread)]() mutable {
    DWORD code = STILL_ACTIVE;
    if (::WaitForSingleObject(process.get(), INFINITE) == WAIT_OBJECT_0)
      ::GetExitCodeProcess(process.get(), &code);
    const HANDLE process_handle = process.get();
    const HANDLE thread_handle = thread.get();
    thread.reset();
    process.reset();
    if (auto observer = g_end_observer.load()) observer(code, process_handle, thread_handle);
  };
  try {
    std::thread(std::move(wait)).detach();
  } catch (const std::system_error&) {
    // The process runs already; with no thread to wait for it, its handles
    // close here (the lambda, never started, owns them) and it runs on.
  }
  return {};
}

std::expected<ProcessEnd, std::string> run_to_end(const ProcessSpec& launch) {
  auto started = start(launch);
  if (!started) return std::unexpected(std::move(started.error()));
  DWORD code = 0;
  if (::WaitForSingleObject(started->process.get(), INFINITE) != WAIT_OBJECT_0 ||
      !::GetExitCodeProcess(started->process.get(), &code)) {
    return ProcessEnd{-1, 0};
  }
  return ProcessEnd{static_cast<int>(code), 0};
}

}  // namespace talvor::platform
