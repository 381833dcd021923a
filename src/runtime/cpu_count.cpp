#include "runtime/cpu_count.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string_view>
#include <vector>

namespace velmarin::runtime {

namespace {

/// File-system type of the unified (v2) cgroup hierarchy in mountinfo.
constexpr std::string_view CGROUP_V2_FS_TYPE = "cgroup2";
/// File-system type of a v1 cgroup hierarchy in mountinfo.
constexpr std::string_view CGROUP_V1_FS_TYPE = "cgroup";
/// The v1 controller that carries the CPU bandwidth limit.
constexpr std::string_view CPU_CONTROLLER = "cpu";
/// v2: "<quota> <period>" in microseconds, or "max <period>" without a limit.
constexpr std::string_view CPU_MAX_FILE = "cpu.max";
/// The v2 quota that means no limit.
constexpr std::string_view NO_QUOTA = "max";
/// v1: the quota in microseconds per period, -1 without a limit.
constexpr std::string_view CFS_QUOTA_FILE = "cpu.cfs_quota_us";
/// v1: the period in microseconds.
constexpr std::string_view CFS_PERIOD_FILE = "cpu.cfs_period_us";
/// Separates the per-mount fields of a mountinfo line from the file-system ones.
constexpr std::string_view MOUNTINFO_SEPARATOR = "-";
/// Processors the affinity mask is first read for; the buffer doubles when too small.
constexpr std::size_t INITIAL_AFFINITY_CPUS = 1024;
/// Largest affinity buffer tried, far above any kernel's processor limit.
constexpr std::size_t MAX_AFFINITY_CPUS = std::size_t{1} << 16;

/// Splits `text` at each `separator`, keeping empty pieces.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t end = text.find(separator);
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

/// The whitespace-separated words of `text`.
std::vector<std::string_view> words(std::string_view text) {
  constexpr std::string_view BLANKS = " \t\n\r";
  std::vector<std::string_view> result;
  std::size_t start = text.find_first_not_of(BLANKS);
  while (start != std::string_view::npos) {
    const std::size_t end = std::min(text.find_first_of(BLANKS, start), text.size());
    result.push_back(text.substr(start, end - start));
    start = text.find_first_not_of(BLANKS, end);
  }
  return result;
}

/// The content of a small file, or nothing when it cannot be read. Plain
/// system calls: this runs before anything else at start-up, possibly with
/// few descriptors to spare, where streams and locales are best avoided.
std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

/// All lines of a file; empty when it cannot be read.
std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  const auto content = read_small_file(path);
  if (!content) return lines;
  std::string_view rest = *content;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return lines;
}

/// The words of a small file, or nothing when it cannot be read.
std::optional<std::vector<std::string>> read_words(const std::string& path) {
  const auto content = read_small_file(path);
  if (!content) return std::nullopt;
  std::vector<std::string> result;
  for (const std::string_view word : words(*content)) result.emplace_back(word);
  return result;
}

/// `text` as a whole decimal number of type T, or nothing.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

/// Whole processors granted by `quota` per `period`: rounded down, at least 1.
std::optional<std::size_t> processors_for(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return std::max<std::size_t>(1, static_cast<std::size_t>(quota / period));
}

/// Undoes mountinfo's octal escapes ("\040" for a space) in a path.
std::string unescape_mount_path(std::string_view text) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool octal = text[i] == '\\' && i + 3 < text.size() &&
                       std::all_of(text.begin() + i + 1, text.begin() + i + 4,
                                   [](char c) { return c >= '0' && c <= '7'; });
    if (octal) {
      result += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                  (text[i + 3] - '0'));
      i += 3;
    } else {
      result += text[i];
    }
  }
  return result;
}

/// Where a cgroup hierarchy is mounted: the cgroup shown at the mount point,
/// and the mount point itself.
struct CgroupMount {
  std::string root;
  std::string mount_point;
};

/// The mounts of the v2 hierarchy and of the v1 hierarchy with the cpu controller.
struct CgroupMounts {
  std::optional<CgroupMount> v2;
  std::optional<CgroupMount> v1_cpu;
};

/// Finds the cgroup mounts in /proc/self/mountinfo, whose lines read
/// "id parent major:minor root mount-point options [optional...] - type source super-options".
CgroupMounts find_cgroup_mounts(const std::string& mountinfo_path) {
  CgroupMounts mounts;
  for (const std::string& line : read_lines(mountinfo_path)) {
    const std::vector<std::string_view> fields = words(line);
    const auto separator = std::find(fields.begin(), fields.end(), MOUNTINFO_SEPARATOR);
    if (separator - fields.begin() < 5 || fields.end() - separator < 4) continue;
    const std::string_view type = separator[1];
    const std::string_view super_options = separator[3];
    CgroupMount mount{unescape_mount_path(fields[3]), unescape_mount_path(fields[4])};
    if (type == CGROUP_V2_FS_TYPE && !mounts.v2) {
      mounts.v2 = std::move(mount);
    } else if (type == CGROUP_V1_FS_TYPE && !mounts.v1_cpu) {
      const std::vector<std::string_view> options = split(super_options, ',');
      if (std::find(options.begin(), options.end(), CPU_CONTROLLER) != options.end()) {
        mounts.v1_cpu = std::move(mount);
      }
    }
  }
  return mounts;
}

/// The process's cgroup in the v2 hierarchy and in the v1 hierarchy with the cpu controller.
struct CgroupPaths {
  std::optional<std::string> v2;
  std::optional<std::string> v1_cpu;
};

/// Reads /proc/self/cgroup, whose lines read "hierarchy-id:controllers:path";
/// the v2 line is "0::path".
CgroupPaths find_cgroup_paths(const std::string& cgroup_path) {
  CgroupPaths paths;
  for (const std::string& line : read_lines(cgroup_path)) {
    const std::size_t first = line.find(':');
    if (first == std::string::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view view(line);
    const std::string_view id = view.substr(0, first);
    const std::string_view controllers = view.substr(first + 1, second - first - 1);
    std::string path(view.substr(second + 1));
    if (id == "0" && controllers.empty()) {
      paths.v2 = std::move(path);
    } else {
      const std::vector<std::string_view> names = split(controllers, ',');
      if (std::find(names.begin(), names.end(), CPU_CONTROLLER) != names.end()) {
        paths.v1_cpu = std::move(path);
      }
    }
  }
  return paths;
}

/// The directories from the process's cgroup up to the top of the mount
/// (innermost first): a quota set on any enclosing cgroup limits the process too.
std::vector<std::string> cgroup_directories(const std::string& cgroup_root,
                                            const CgroupMount& mount, const std::string& path) {
  std::string_view relative = path;
  if (mount.root != "/") {
    if (relative.starts_with(mount.root) &&
        (relative.size() == mount.root.size() || relative[mount.root.size()] == '/')) {
      relative.remove_prefix(mount.root.size());
    } else {
      // The process's cgroup lies outside what the mount shows; the cgroup
      // at the mount point is the nearest one that can be read.
      relative = {};
    }
  }
  std::vector<std::string_view> components = split(relative, '/');
  if (std::find(components.begin(), components.end(), "..") != components.end()) {
    components.clear();  // a cgroup namespace shows ours outside the mount
  }
  std::string directory = cgroup_root + mount.mount_point;
  while (!directory.empty() && directory.back() == '/') directory.pop_back();
  std::vector<std::string> directories = {directory};
  for (const std::string_view component : components) {
    if (component.empty()) continue;
    directory += '/';
    directory += component;
    directories.push_back(directory);
  }
  std::reverse(directories.begin(), directories.end());
  return directories;
}

/// The limit in a v2 cgroup directory, from "cpu.max".
std::optional<std::size_t> v2_limit(const std::string& directory) {
  const auto values = read_words(directory + "/" + std::string(CPU_MAX_FILE));
  if (!values || values->size() != 2 || (*values)[0] == NO_QUOTA) return std::nullopt;
  const auto quota = parse_number<long long>((*values)[0]);
  const auto period = parse_number<long long>((*values)[1]);
  if (!quota || !period) return std::nullopt;
  return processors_for(*quota, *period);
}

/// The limit in a v1 cpu cgroup directory, from the CFS quota and period.
std::optional<std::size_t> v1_limit(const std::string& directory) {
  const auto quota_words = read_words(directory + "/" + std::string(CFS_QUOTA_FILE));
  const auto period_words = read_words(directory + "/" + std::string(CFS_PERIOD_FILE));
  if (!quota_words || !period_words || quota_words->size() != 1 || period_words->size() != 1) {
    return std::nullopt;
  }
  const auto quota = parse_number<long long>(quota_words->front());
  const auto period = parse_number<long long>(period_words->front());
  if (!quota || !period) return std::nullopt;
  return processors_for(*quota, *period);  // a quota of -1 means no limit
}

/// The smaller of two optional limits.
std::optional<std::size_t> tighter(std::optional<std::size_t> a, std::optional<std::size_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

/// The tightest limit on the way from the process's cgroup to the mount's top.
template <typename ReadLimit>
std::optional<std::size_t> hierarchy_limit(const std::string& cgroup_root,
                                           const std::optional<CgroupMount>& mount,
                                           const std::optional<std::string>& path,
                                           ReadLimit read_limit) {
  if (!mount || !path) return std::nullopt;
  std::optional<std::size_t> limit;
  for (const std::string& directory : cgroup_directories(cgroup_root, *mount, *path)) {
    limit = tighter(limit, read_limit(directory));
  }
  return limit;
}

/// Frees a processor set from CPU_ALLOC.
struct CpuSetDeleter {
  void operator()(cpu_set_t* set) const noexcept { CPU_FREE(set); }
};

/// Processors in the calling thread's affinity mask, or 0 when it cannot be read.
std::size_t affinity_processors() {
  for (std::size_t cpus = INITIAL_AFFINITY_CPUS; cpus <= MAX_AFFINITY_CPUS; cpus *= 2) {
    const std::unique_ptr<cpu_set_t, CpuSetDeleter> set(CPU_ALLOC(cpus));
    if (!set) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    if (::sched_getaffinity(0, size, set.get()) == 0) {
      return static_cast<std::size_t>(CPU_COUNT_S(size, set.get()));
    }
    if (errno != EINVAL) return 0;  // EINVAL: the mask is larger than the buffer
  }
  return 0;
}

}  // namespace

std::size_t available_processors() {
  std::size_t count = affinity_processors();
  if (count == 0) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    count = online > 0 ? static_cast<std::size_t>(online) : 1;
  }
  if (const auto limit = cgroup_cpu_limit()) count = std::min(count, *limit);
  return std::max<std::size_t>(count, 1);
}

std::optional<std::size_t> cgroup_cpu_limit(const CpuCountSources& sources) {
  const CgroupPaths paths = find_cgroup_paths(sources.proc_self_cgroup);
  if (!paths.v2 && !paths.v1_cpu) return std::nullopt;
  const CgroupMounts mounts = find_cgroup_mounts(sources.proc_self_mountinfo);
  // Hybrid systems mount both kinds; whichever carries a limit applies.
  return tighter(hierarchy_limit(sources.cgroup_root, mounts.v2, paths.v2, v2_limit),
                 hierarchy_limit(sources.cgroup_root, mounts.v1_cpu, paths.v1_cpu, v1_limit));
}

}  // namespace velmarin::runtime
