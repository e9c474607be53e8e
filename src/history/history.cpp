#include "history/history.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <unordered_set>

#include "common/files.h"
#include "common/log.h"
#include "history/wav.h"
#include "recorder/capture.h"
#include "settings/settings.h"

namespace tv {
namespace fs = std::filesystem;

namespace {

const std::vector<std::string_view> kStatusNames = {"recording", "transcribing", "done", "failed",
                                                    "interrupted"};

const std::vector<std::string_view> kFields = {"id",    "atMs",      "status", "seconds", "text",
                                               "error", "delivered", "audio",  "hasAudio"};
enum Field : size_t { kId, kAtMs, kStatus, kSeconds, kText, kError, kDelivered, kAudio, kHasAudio };

struct LoadedHistory {
  std::vector<Entry> entries;
  FileState state;
};

LoadedHistory load_with_state() {
  JsonFile file = read_json_file(history_path());
  if (file.state != FileState::Parsed) return {{}, file.state};
  auto entries = entries_from_json(file.value);
  if (!entries) return {{}, FileState::Rejected};
  return {std::move(*entries), FileState::Parsed};
}

// A history.json that exists but could not be read is set aside before a
// change would write over it, so its content is never lost to a side effect.
// It is renamed, and a name already taken (two set asides in one
// millisecond) is never renamed over: the next free "-<n>" suffix is used
// instead. Where the file system cannot rename without replacing, its bytes
// are copied to a new file of their own instead. When neither works the
// file must stay as it is, and the error says so.
Status set_rejected_file_aside() {
  const fs::path path = history_path();
  const std::string base = "history.json.rejected-" + std::to_string(wall_clock_ms());
  const auto kept = [&](const fs::path& aside) {
    log_line("history.json could not be read; kept it as " + aside.string() +
             " and started a new history");
  };
  for (int n = 0; n < 1000; ++n) {
    const fs::path aside = path.parent_path() / (n == 0 ? base : base + "-" + std::to_string(n));
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      kept(aside);
      return {};
    }
    if (errno != EEXIST) break;
  }
  const auto refused = [](const std::string& cause) {
    return fail("set aside unreadable history.json: " + cause);
  };
  auto bytes = read_whole_file(path);
  if (!bytes) return refused(bytes.error());
  auto copy = write_new_temporary(path.parent_path() / base, *bytes, 0666);
  if (!copy) return refused(copy.error());
  kept(*copy);
  return {};
}

void delete_recording(const Entry& entry) {
  if (auto path = entry_audio_path(entry)) remove_quietly(*path);
}

void recompute_has_audio(Entry& entry) {
  std::error_code ec;
  auto path = entry_audio_path(entry);
  entry.hasAudio = path.has_value() && fs::exists(*path, ec);
}

// The id a new entry created at `at_ms` gets: that number unless an entry
// already has it, else the next number that none has (past the top of the
// 64-bit range it goes on from 0). The list is short, so one is always free.
std::string free_id(uint64_t at_ms, const std::vector<Entry>& list) {
  std::unordered_set<std::string> taken;
  for (const auto& e : list) taken.insert(e.id);
  uint64_t n = at_ms;
  while (taken.contains(std::to_string(n))) ++n;  // unsigned: wraps to 0
  return std::to_string(n);
}

}  // namespace

Result<std::vector<Entry>> entries_from_json(const json& value) {
  if (!value.is_array()) {
    return fail("invalid type: " + describe_json(value) + ", expected a sequence");
  }
  std::vector<Entry> entries;
  entries.reserve(value.size());
  for (const auto& element : value) {
    auto entry = entry_from_json(element);
    if (!entry) return fail(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::mutex& history_lock() {
  static std::mutex lock;
  return lock;
}

std::string_view entry_status_name(EntryStatus status) {
  return kStatusNames[static_cast<size_t>(status)];
}

ordered_json entry_to_json(const Entry& e) {
  ordered_json j = ordered_json::object();
  j["id"] = e.id;
  j["atMs"] = e.atMs;
  j["status"] = std::string(entry_status_name(e.status));
  j["seconds"] = e.seconds;
  j["text"] = e.text;
  if (e.error) j["error"] = *e.error;
  if (e.delivered) j["delivered"] = *e.delivered;
  if (e.audio) j["audio"] = *e.audio;
  j["hasAudio"] = e.hasAudio;
  return j;
}

Result<Entry> entry_from_json(const json& value) {
  auto reader = RecordReader::open(value, "struct Entry", kFields);
  if (!reader) return fail(reader.error());
  const RecordReader& r = *reader;
  if (value.is_array() && value.size() < 3) return r.missing(value.size());

  Entry e;
  auto id = r.text(kId, std::nullopt);
  if (!id) return fail(id.error());
  auto at = r.unsigned64(kAtMs, std::nullopt);
  if (!at) return fail(at.error());
  auto status = r.variant(kStatus, kStatusNames, std::nullopt);
  if (!status) return fail(status.error());
  auto seconds = r.unsigned64(kSeconds, 0);
  if (!seconds) return fail(seconds.error());
  auto text = r.text(kText, std::string());
  if (!text) return fail(text.error());
  auto error = r.optional_text(kError);
  if (!error) return fail(error.error());
  auto delivered = r.optional_text(kDelivered);
  if (!delivered) return fail(delivered.error());
  auto audio = r.optional_text(kAudio);
  if (!audio) return fail(audio.error());
  auto has_audio = r.boolean(kHasAudio, false);
  if (!has_audio) return fail(has_audio.error());

  e.id = std::move(*id);
  e.atMs = *at;
  e.status = static_cast<EntryStatus>(*status);
  e.seconds = *seconds;
  e.text = std::move(*text);
  e.error = std::move(*error);
  e.delivered = std::move(*delivered);
  e.audio = std::move(*audio);
  e.hasAudio = *has_audio;
  return e;
}

std::string history_text(const std::vector<Entry>& entries) {
  ordered_json list = ordered_json::array();
  for (const auto& e : entries) list.push_back(entry_to_json(e));
  return dump_json(list, 2);
}

Result<std::vector<Entry>> parse_history(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(parsed.error());
  return entries_from_json(*parsed);
}

fs::path history_path() { return data_dir() / "history.json"; }

std::vector<Entry> load_history() { return load_with_state().entries; }

std::optional<Entry> get_history_entry(const std::string& id) {
  for (auto& e : load_history()) {
    if (e.id == id) {
      recompute_has_audio(e);
      return std::move(e);
    }
  }
  return std::nullopt;
}

std::vector<Entry> list_entries_with_audio_flag(size_t limit) {
  std::vector<Entry> entries = load_history();
  std::reverse(entries.begin(), entries.end());
  if (entries.size() > limit) entries.resize(limit);
  for (auto& e : entries) recompute_has_audio(e);
  return entries;
}

Status save_history(const std::vector<Entry>& entries) {
  return replace_file(history_path(), history_text(entries), "write history", "commit history");
}

fs::path audio_file_path(std::string_view name) {
  const fs::path dir = data_dir() / "audio";
  (void)create_dirs(dir);
  return dir / fs::path(std::string(name));
}

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::optional<fs::path> entry_audio_path(const Entry& entry) {
  if (!entry.audio || !is_plain_file_name(*entry.audio)) return std::nullopt;
  return audio_file_path(*entry.audio);
}

uint64_t wall_clock_ms() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(duration_cast<milliseconds>(since).count());
}

Entry new_entry(uint64_t at_ms) {
  Entry e;
  e.id = std::to_string(at_ms);
  e.atMs = at_ms;
  e.status = EntryStatus::Recording;
  e.audio = e.id + ".wav";
  return e;
}

Entry add_entry(Entry entry) {
  std::lock_guard<std::mutex> hold(history_lock());
  LoadedHistory loaded = load_with_state();
  if (loaded.state == FileState::Rejected) {
    if (auto aside = set_rejected_file_aside(); !aside) {
      // The dictation goes on without its entry rather than write over it.
      log_line(aside.error() + "; the new dictation is not added to the history");
      return entry;
    }
  }
  std::vector<Entry>& list = loaded.entries;

  // Two starts in one millisecond, or a clock that stepped back onto an
  // older entry's time, would give two entries one id and one WAV file: the
  // new one takes the next free id. Its atMs stays the clock's reading.
  if (const std::string id = free_id(entry.atMs, list); id != entry.id) {
    const bool default_audio = entry.audio == entry.id + ".wav";
    entry.id = id;
    if (default_audio) entry.audio = entry.id + ".wav";
  }

  list.push_back(entry);
  if (list.size() > kHistoryLimit) {
    const size_t drop = list.size() - kHistoryLimit;
    for (size_t i = 0; i < drop; ++i) delete_recording(list[i]);
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  for (size_t i = 0; i + kKeepRecordingsOfNewest < list.size(); ++i) {
    Entry& e = list[i];
    if (e.status == EntryStatus::Done && !e.text.empty() && e.audio) {
      delete_recording(e);
      e.audio.reset();
    }
  }
  (void)save_history(list);
  return entry;
}

Status update_entry(const std::string& id, const std::function<void(Entry&)>& change) {
  std::lock_guard<std::mutex> hold(history_lock());
  std::vector<Entry> list = load_history();
  auto it = std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.id == id; });
  if (it == list.end()) return fail("no such entry: " + id);
  change(*it);
  (void)save_history(list);
  return {};
}

size_t recover_interrupted() {
  size_t count = 0;
  {
    std::lock_guard<std::mutex> hold(history_lock());
    std::vector<Entry> list = load_history();
    const auto left_over = [](const Entry& e) {
      return e.status == EntryStatus::Recording || e.status == EntryStatus::Transcribing;
    };
    // A recorder of the run that ended may still be writing its raw file:
    // it is stopped first, so that the file is whole when it is read and the
    // microphone is let go.
    std::vector<fs::path> raw_files;
    for (const auto& e : list) {
      if (!left_over(e)) continue;
      if (auto wav = entry_audio_path(e))
        raw_files.push_back(fs::path(*wav).replace_extension("raw"));
    }
    if (!raw_files.empty()) stop_leftover_recorders(raw_files);
    for (auto& e : list) {
      if (!left_over(e)) continue;
      e.status = EntryStatus::Interrupted;
      bool on_disk = false;
      if (auto wav = entry_audio_path(e)) {
        std::error_code ec;
        if (fs::exists(*wav, ec)) {
          on_disk = true;
        } else {
          fs::path raw = *wav;
          raw.replace_extension("raw");
          auto bytes = read_whole_file(raw);
          if (bytes && bytes->size() >= kMinRecoverableRawBytes && write_wav_file(*wav, *bytes)) {
            on_disk = true;
            remove_quietly(raw);
          }
        }
      }
      e.error = on_disk ? "interrupted \u2014 the recording was recovered, press Transcribe again"
                        : "interrupted \u2014 the app stopped before this finished";
      ++count;
    }
    if (count > 0) (void)save_history(list);
  }
  if (count > 0) {
    log_line(std::to_string(count) + " interrupted recording(s) kept for retry");
  }
  return count;
}

Status delete_entry(const std::string& id) {
  std::lock_guard<std::mutex> hold(history_lock());
  LoadedHistory loaded = load_with_state();
  // Nothing could be found in a file that was not read; leave it alone.
  if (loaded.state == FileState::Rejected) return {};
  std::vector<Entry>& list = loaded.entries;
  auto it = std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.id == id; });
  if (it != list.end()) {
    delete_recording(*it);
    list.erase(it);
  }
  return save_history(list);
}

Status clear_history() {
  std::lock_guard<std::mutex> hold(history_lock());
  LoadedHistory loaded = load_with_state();
  // The entries of a file that could not be read were never shown: keep
  // them, and refuse the clear when they cannot be kept.
  if (loaded.state == FileState::Rejected) {
    if (auto aside = set_rejected_file_aside(); !aside) return aside;
  }
  for (const auto& e : loaded.entries) delete_recording(e);
  return save_history({});
}

}  // namespace tv
