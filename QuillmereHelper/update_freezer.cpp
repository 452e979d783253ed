/*
 * Takes a set of volumes down as one unit and helps to find them again later. freeze runs precheck
 * first and unmounts nothing when that names a stop; then it goes volume by volume and, at the
 * first refusal, hands those already down to mountBack. rehearse is freeze followed by mountBack,
 * so it takes the same path, onDown included. The free functions work without a freezer: they
 * parse counter text, turn a volume UUID or a boot sector into the same form of serial, and match
 * a record to its present device.
 */
#include "QuillmereHelper/update_freezer.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "QuillmereHelper/disk_facts.h"
#include "platform/unicode/utf8.h"

namespace qm::helper {

using helperkit::UpdateFreezeReport;
using helperkit::UpdateStop;
using helperkit::UpdateVolumeRecord;
using Volumes = UpdateFreezer::Volumes;

namespace {

// A counter missing from the table counts as 0, so missing and then 0 is no activity, but missing
// and then 5 is. The fixed order of names makes equal indexes mean the same counter in two
// vectors.
std::vector<int64_t> activityVector(const ModuleCounters& c) {
  std::vector<int64_t> v;
  for (const char* name : kActivityCounterNames) {
    auto it = c.find(name);
    v.push_back(it == c.end() ? 0 : it->second);
  }
  return v;
}

std::string lastComponent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Takes an optional sign followed by digits and nothing else; a bare sign or an empty text gives
// none. strtoll reports overflow through errno, which therefore has to be cleared before the call.
std::optional<int64_t> signedDecimal(const std::string& text) {
  size_t at = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (at == text.size() || text.find_first_not_of("0123456789", at) != std::string::npos) return std::nullopt;
  errno = 0;
  long long v = strtoll(text.c_str(), nullptr, 10);
  if (errno != 0) return std::nullopt;
  return v;
}

std::string serialText(uint64_t v) {
  char out[17];
  snprintf(out, sizeof out, "%016llX", static_cast<unsigned long long>(v));
  return out;
}

}  // namespace

std::pair<Volumes, std::optional<UpdateStop>> UpdateFreezer::precheck() const {
  Volumes volumes = ourVolumes();
  if (volumes.empty()) return {volumes, std::nullopt};
  // An image list or holder list that cannot be obtained does not block the freeze; only a
  // positive finding does.
  if (auto files = images()) {
    for (const auto& v : volumes) {
      // The closing slash keeps neighbours apart: without it /Volumes/Data would also match
      // /Volumes/Data 2/disk.dmg.
      const std::string prefix = v.path.ends_with("/") ? v.path : v.path + "/";
      for (const std::string& image : *files) {
        if (image.starts_with(prefix)) return {volumes, UpdateStop::imageAttached(v.name(), lastComponent(image))};
      }
    }
  }
  for (const auto& v : volumes) {
    auto names = holders(v.path);
    if (names && !names->empty()) return {volumes, UpdateStop::filesOpen(v.name(), *names, false)};
  }
  // All volumes are sampled before the one pause and so share a single idle window: three volumes
  // wait 3 seconds by default, not 9.
  std::map<std::string, std::optional<ModuleCounters>> first;
  for (const auto& v : volumes) first[v.path] = counters(v.path);
  pause(idleWindow);
  for (const auto& v : volumes) {
    const auto& before = first[v.path];
    // Without a reading on both sides of the pause there is nothing to compare, and the volume
    // passes.
    if (!before) continue;
    auto after = counters(v.path);
    if (!after) continue;
    const std::vector<int64_t> a = activityVector(*before), b = activityVector(*after);
    std::string changed;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) changed += std::string(changed.empty() ? "" : ", ") + "\"" + kActivityCounterNames[i] + "\"";
    }
    if (!changed.empty()) {
      if (log) log("update: " + v.name() + " activity [" + changed + "]");
      return {volumes, UpdateStop::activity(v.name())};
    }
  }
  return {volumes, std::nullopt};
}

UpdateFreezeReport UpdateFreezer::freeze() const {
  UpdateFreezeReport report;
  const double start = now();
  auto [volumes, stop] = precheck();
  report.timings["precheck"] = now() - start;
  report.volumes = volumes;
  if (stop) {
    report.ok = false;
    report.stop = stop;
    return report;
  }
  Volumes down;
  for (const auto& v : volumes) {
    const double t = now();
    auto [ok, refusing] = unmount(v);
    report.timings["unmount " + v.name()] = now() - t;
    if (!ok) {
      report.stop = UpdateStop::filesOpen(v.name(), refusing, true);
      Volumes notBack = mountBack(down, report.timings);
      // Measured from start, so this total takes in the precheck and, on this path, the mounting
      // back as well.
      report.timings["unmount"] = now() - start;
      if (!notBack.empty()) {
        std::vector<std::string> names;
        for (const auto& n : notBack) names.push_back(n.name());
        // Replaces the refusal set above: the report then names the volumes left down and no
        // longer the one that refused.
        report.stop = UpdateStop::mountBackFailed(names);
      }
      report.ok = false;
      return report;
    }
    down.push_back(v);
  }
  report.timings["unmount"] = now() - start;
  // Reached only when no unmount was refused. With no volumes the loop is skipped, and onDown
  // still gets the empty list.
  onDown(volumes);
  report.ok = true;
  return report;
}

Volumes UpdateFreezer::mountBack(const Volumes& volumes, helperkit::UpdateTimings& timings) const {
  const double start = now();
  Volumes failed;
  for (const auto& v : volumes) {
    const double t = now();
    // A failure does not end the loop, so the volumes after it still get their try.
    if (!mount(v)) failed.push_back(v);
    timings["mount " + v.name()] = now() - t;
  }
  timings["mount back"] = now() - start;
  return failed;
}

UpdateFreezeReport UpdateFreezer::rehearse() const {
  UpdateFreezeReport report = freeze();
  if (!report.ok) return report;
  Volumes failed = mountBack(report.volumes, report.timings);
  if (!failed.empty()) {
    std::vector<std::string> names;
    for (const auto& n : failed) names.push_back(n.name());
    report.ok = false;
    report.stop = UpdateStop::mountBackFailed(names);
  }
  return report;
}

// A line counts when it splits at spaces into exactly two pieces, the second a decimal number;
// other lines are skipped without spoiling the rest. Runs of spaces make no empty pieces, and a
// repeated name keeps its last value.
std::optional<ModuleCounters> parseModuleCounters(const std::string& text) {
  if (!qm::unicode::DecodeUTF8(text)) return std::nullopt;
  ModuleCounters table;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> pieces;
    size_t at = start;
    while (at < end) {
      size_t space = text.find(' ', at);
      if (space == std::string::npos || space > end) space = end;
      if (space > at) pieces.push_back(text.substr(at, space - at));
      at = space + 1;
    }
    if (pieces.size() == 2) {
      if (auto v = signedDecimal(pieces[1])) table[pieces[0]] = *v;
    }
    start = end + 1;
  }
  return table;
}

std::optional<ModuleCounters> readModuleCounters(const std::string& mountPath) {
  const char* name = "user.qntfs.stats";
  ssize_t size = getxattr(mountPath.c_str(), name, nullptr, 0);
  if (size < 1 || size > 0xFFFFF) return std::nullopt;
  std::string buffer(static_cast<size_t>(size), '\0');
  // The attribute can change between the two calls; one that has grown or shrunk no longer returns
  // the first size and gives none.
  if (getxattr(mountPath.c_str(), name, buffer.data(), buffer.size()) != size) return std::nullopt;
  return parseModuleCounters(buffer);
}

std::optional<std::string> serialFromVolumeUUID(const std::optional<std::string>& uuid) {
  if (!uuid) return std::nullopt;
  std::string text = *uuid;
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::string prefix = "514E5446-5300-4000-";
  // The whole text must be a UUID: 8-4-4-4-12 hex digits.
  if (text.size() != 36 || !text.starts_with(prefix)) return std::nullopt;
  // Once this has passed, the text after the prefix is 17 characters with one dash, so stoull
  // below gets 16 hex digits, which fit 64 bits and cannot make it throw.
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  }
  std::string hex;
  for (char c : text.substr(prefix.size())) {
    if (c != '-') hex += c;
  }
  if (hex.size() != 16) return std::nullopt;
  uint64_t v = std::stoull(hex, nullptr, 16);
  if (v == 0) return std::nullopt;
  return serialText(v);
}

std::optional<std::string> bootSectorSerial(const std::string& name, const std::string& devFolder) {
  // The name is checked before it becomes part of a path; disk4s1 is then opened as rdisk4s1.
  if (!isDeviceName(name)) return std::nullopt;
  int fd = open((devFolder + "/r" + name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  unsigned char sector[512];
  ssize_t n = pread(fd, sector, sizeof sector, 0);
  close(fd);
  if (n != static_cast<ssize_t>(sizeof sector) || memcmp(sector + 3, "NTFS    ", 8) != 0) return std::nullopt;
  uint64_t v = 0;
  // The serial is stored lowest byte first. Going from byte 7 down to 0 shifts the highest in
  // first, so 88 77 66 55 44 33 22 11 becomes 1122334455667788.
  for (int i = 7; i >= 0; --i) v = v << 8 | sector[0x48 + i];
  if (v == 0) return std::nullopt;
  return serialText(v);
}

std::optional<UpdateVolumeRecord> resolveCurrentDevice(
    const UpdateVolumeRecord& record, const std::function<std::optional<std::string>(const std::string&)>& deviceForUUID,
    const std::vector<std::string>& sliceNames,
    const std::function<std::optional<std::string>(const std::string&)>& uuidOf) {
  // A UUID that leads to no device is not the end: a record that also has a serial goes on to the
  // search below.
  if (record.volumeUUID) {
    if (auto device = deviceForUUID(*record.volumeUUID); device && isDeviceName(*device)) {
      UpdateVolumeRecord r = record;
      r.device = "/dev/" + *device;
      return r;
    }
  }
  if (record.serial) {
    // One slice level only (disk4s1, not disk4 nor disk4s1s1), in text
    // order, at most 128 of them.
    std::vector<std::string> slices;
    for (const std::string& name : sliceNames) {
      // Starts at 4 to pass over the s in disk itself: after that disk4s1 has one s, disk4 none
      // and disk4s1s1 two.
      const size_t s = name.find('s', 4);
      if (isDeviceName(name) && s != std::string::npos && name.find('s', s + 1) == std::string::npos) {
        slices.push_back(name);
      }
    }
    std::sort(slices.begin(), slices.end());
    if (slices.size() > 128) slices.resize(128);
    std::vector<std::string> matches;
    for (const std::string& name : slices) {
      if (serialFromVolumeUUID(uuidOf(name)) == record.serial) matches.push_back(name);
    }
    // Two slices with the same serial cannot be told apart, so the result is none rather than a
    // guess.
    if (matches.size() != 1) return std::nullopt;
    UpdateVolumeRecord r = record;
    r.device = "/dev/" + matches[0];
    return r;
  }
  // No serial from here on. A UUID that found nothing gives none, since the recorded device may
  // now belong to another volume.
  if (record.volumeUUID) return std::nullopt;
  return record;
}

}  // namespace qm::helper
