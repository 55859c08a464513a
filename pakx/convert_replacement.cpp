/*
 * Decides for each replacement whether it goes in as it is, is converted or is refused, then runs
 * the conversions and swaps their results in. Decide probes the file and the entry and queues a
 * Job; Run converts the queued jobs on worker threads, each into its own temporary, and afterwards
 * puts the new handles and sizes into the caller's files. The choices must have passed
 * ConvertChoicesProblem before Decide sees them. State owns the folder, temporaries and read
 * handles, which the destructor releases in order of dependence.
 */
#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/convert_replacement.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include "audio/convert.h"
#include "libpak/audio.h"
#include "libpak/check.h"
#include "pakx/interrupt.h"
#include "pakx/output/folder.h"
#include "pakx/output/temp_file.h"
#include "pakx/output_folder.h"
#include "pakx/report.h"

namespace pakx {

namespace {

// A replacement file through the seam, for the decoders.
class HandleSource final : public audio::Source {
 public:
  HandleSource(io::Io& io, io::Handle h, uint64_t size) : io_(io), h_(h), size_(size) {}
  uint64_t Size() const override { return size_; }
  // Reads stop at the size given at construction, even if the file has grown since.
  std::size_t ReadAt(uint64_t offset, void* buffer, std::size_t n) override {
    // Must come before the subtraction below, which is unsigned and would wrap past the end. With
    // size 1000, offset 900 and n 200, n becomes 100.
    if (offset >= size_) return 0;
    n = static_cast<std::size_t>(std::min<uint64_t>(n, size_ - offset));
    std::size_t got = 0;
    if (const int err = io::ReadFully(io_, h_, buffer, n, offset, &got))
      throw audio::Error(CannotMessage("read", "the file", err));
    return got;
  }

 private:
  io::Io& io_;
  io::Handle h_;
  uint64_t size_;
};

// An entry's data, for the decoders.
class EntryBytes final : public audio::Source {
 public:
  // Only references are kept: the archive and the entry must outlive the source.
  EntryBytes(const ArchiveFile& a, const Entry& e) : a_(a), e_(e) {}
  uint64_t Size() const override { return uint64_t(e_.size); }
  std::size_t ReadAt(uint64_t offset, void* buffer, std::size_t n) override {
    std::size_t got = 0;
    if (const int err = ReadEntryBytes(a_, e_, offset, static_cast<unsigned char*>(buffer), n, &got))
      throw audio::Error(CannotMessage("read", a_.path, err));
    return got;
  }

 private:
  const ArchiveFile& a_;
  const Entry& e_;
};

// The converted bytes into a temporary, in blocks; a signal stops it.
class FileSink final : public audio::Sink {
 public:
  FileSink(io::Io& io, io::Handle h) : io_(io), h_(h) {}
  // Cancelled passes up through audio::Convert to Run, which records the job as interrupted. An
  // interrupt is therefore seen at the next write, not during a long stretch of decoding.
  void Write(const unsigned char* bytes, std::size_t n) override {
    if (InterruptSignal()) throw audio::Cancelled();
    buffer_.insert(buffer_.end(), bytes, bytes + n);
    // Small writes are gathered until at least 256 KiB are waiting.
    if (buffer_.size() >= (1u << 18)) Flush();
  }
  // The destructor does not flush, so the owner must call this after the last Write or the tail is
  // lost.
  void Flush() {
    if (buffer_.empty()) return;
    if (const int err = io::WriteFully(io_, h_, buffer_.data(), buffer_.size()))
      throw audio::Error(err == ENOSPC ? "no space left for the converted file" : CannotMessage("write", "the converted file", err));
    buffer_.clear();
  }

 private:
  io::Io& io_;
  io::Handle h_;
  std::vector<unsigned char> buffer_;
};

std::string ChannelsText(uint32_t c) { return c == 1 ? "mono" : c == 2 ? "stereo" : std::to_string(c) + " channels"; }

// Reads an optional sign, digits and at most one point; no spaces or exponent, and nothing over 8
// characters. `scale` is 0 until the point is met, then the weight of the last decimal: "-16.5"
// gives v = 16, then scale 0.1 and v = 16.5, returned as -16.5. A second point fails the digit
// test.
std::optional<double> Lufs(const std::string& text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') negative = text[i++] == '-';
  double v = 0, scale = 0;
  bool digits = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && scale == 0) {
      scale = 1;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    digits = true;
    if (scale == 0) {
      v = v * 10 + (c - '0');
    } else {
      scale /= 10;
      v += (c - '0') * scale;
    }
  }
  // A bare sign or point has no value.
  if (!digits) return std::nullopt;
  return negative ? -v : v;
}

}  // namespace

std::string ConvertChoicesProblem(const ConvertChoices& c) {
  // Written as a negated >= so that NaN, which fails every comparison, is refused too.
  if (c.quality && (!(*c.quality >= -1) || *c.quality > 10))
    return "--quality Q: Q is a Vorbis quality from -1 to 10, as oggenc's";
  if (c.loopStart.empty() != c.loopEnd.empty())
    return "--loop-start and --loop-end go together: the loop's first frame and the first frame after it";
  // Testing loopStart alone is enough, since the check above has made sure both ends are given or
  // neither.
  const int loops = (c.keepLoop ? 1 : 0) + (c.noLoop ? 1 : 0) + (c.loopStart.empty() ? 0 : 1);
  if (loops > 1) return "--keep-loop, --no-loop and --loop-start/--loop-end each say what to do with the loop: give one";
  if (!c.loudness.empty() && c.loudness != "match") {
    const std::optional<double> v = Lufs(c.loudness);
    if (!v || *v < -70 || *v > 0)
      return "--loudness '" + c.loudness + "': give 'match' (the entry's loudness) or a target in LUFS from -70 to 0, "
             "as -16";
  }
  if (c.noConvert && (c.quality || loops || !c.loudness.empty()))
    return "--no-convert puts files in as they are: --quality, the loop options and --loudness need a conversion";
  return "";
}

struct Conversions::Job {
  std::size_t index = 0;  // in the files
  const Entry* entry = nullptr;
  std::string path;
  audio::Target target;
  audio::ConvertOptions options;
  bool measureEntry = true;
  // The outcome: the converted file, named, open for reading.
  std::unique_ptr<TempFile> temp;
  // The job owns this handle until Run passes it to the files; kNoHandle means there is nothing to
  // close.
  io::Handle readHandle = io::kNoHandle;
  uint64_t size = 0;
  std::string summary, problem;
};

// What one `replace` run shares between Decide, Run and the destructor. The archive is held by
// reference and must outlive it.
struct Conversions::State {
  const ArchiveFile& archive;
  io::Io& io;
  CodePage codePage;
  ConvertChoices choices;
  bool force = false;
  std::string folderPath;
  io::Handle dir = io::kNoHandle;
  std::optional<OutputFolder> folder;
  std::vector<Job> jobs;
  // Empty until ArchiveForm first needs it; the scan reads from every sound entry, so its answer
  // is kept.
  std::optional<audio::LoopForm> archiveForm;

  State(const ArchiveFile& a, CodePage cp, const ConvertChoices& c, bool f, std::string p)
      : archive(a), io(*a.io), codePage(cp), choices(c), force(f), folderPath(std::move(p)) {}

  // The loop tags most of the archive's tagged Ogg entries use;
  // LOOPSTART/LOOPLENGTH when none has any.
  audio::LoopForm ArchiveForm() {
    if (archiveForm) return *archiveForm;
    std::map<audio::LoopForm, std::size_t> count;
    for (const Entry& e : archive.dir.entries) {
      // Entries that are defective, unreadable or not Ogg have no say in the count; the type probe
      // spares decoding the others.
      if (!EntryDefect(e, archive.dir.fileSize).empty()) continue;
      unsigned char head[kTypeProbeSize];
      std::size_t got = 0;
      if (ReadEntryBytes(archive, e, 0, head, sizeof head, &got) != 0) continue;
      if (DetectType({head, got}) != ContentType::Ogg) continue;
      try {
        EntryBytes source(archive, e);
        if (auto loop = audio::LoopFromComments(audio::Probe(source).comments)) ++count[loop->form];
      } catch (const audio::Error&) {
      }
    }
    audio::LoopForm best = audio::LoopForm::StartLength;
    std::size_t most = 0;
    // Only a greater count replaces the best, so on a tie the form that comes first in the enum
    // wins.
    for (const auto& [form, n] : count)
      if (n > most) best = form, most = n;
    return *(archiveForm = best);
  }

};

Conversions::Conversions(const ArchiveFile& archive, CodePage cp, const ConvertChoices& choices, bool force,
                         std::string folder)
    : state_(std::make_unique<State>(archive, cp, choices, force, std::move(folder))) {}

Conversions::~Conversions() {
  // The order matters: read handles are closed before their temporaries are removed, the
  // temporaries go before the folder object they were made with, and the directory handle goes
  // last.
  State& s = *state_;
  for (Job& j : s.jobs) {
    if (j.readHandle != io::kNoHandle) s.io.Close(j.readHandle);  // not yet handed over
    j.temp.reset();  // removed
  }
  s.folder.reset();
  if (s.dir != io::kNoHandle) s.io.CloseDir(s.dir);
}

bool Conversions::Empty() const { return state_->jobs.empty(); }

// Goes from cheap answers to costly ones: types that are not converted, files that fit, files left
// to the pre-flight, refusals, and last a queued job. A job is pushed only once nothing can refuse
// it, so a Refused decision leaves the queue unchanged.
Conversions::Decision Conversions::Decide(const Entry& e, const PreflightTarget& target, const ReplacementFile& file,
                                          std::size_t index, bool evenIfFits) {
  State& s = *state_;
  Decision d;
  // The default decision is AsIs and not convertible, which leaves the file to the pre-flight.
  if ((target.type != ContentType::Ogg && target.type != ContentType::Wav) || !target.format) return d;
  const bool wantVorbis = target.type == ContentType::Ogg;
  const ConvertChoices& c = s.choices;
  // Any of these asks for a change to the sound or its tags, so even a file that fits has to be
  // converted.
  const bool asked = c.keepLoop || c.noLoop || !c.loopStart.empty() || !c.loudness.empty() || c.quality;

  HandleSource source(s.io, file.handle, file.size);
  std::vector<unsigned char> head(audio::kSniffSize);
  try {
    // Shortened to what was read, so a file smaller than the sniff size is judged by its own bytes
    // alone.
    head.resize(source.ReadAt(0, head.data(), head.size()));
  } catch (const audio::Error& err) {
    d.verdict = Verdict::Refused;
    d.problems.push_back(CannotMessage("read", file.path, EIO));
    return d;
  }
  const std::optional<audio::Codec> codec = audio::Sniff(head);
  const bool sameKind = codec && (wantVorbis ? *codec == audio::Codec::Vorbis : *codec == audio::Codec::Wav);

  // The entry as the decoders see it: its bits, bitrate and loop.
  audio::InputInfo entryInfo;
  // An entry that cannot be decoded is no refusal yet: a file may still go in as it is. Only a
  // conversion needs the details.
  bool entryRead = false;
  try {
    EntryBytes es(s.archive, e);
    entryInfo = audio::Probe(es);
    entryRead = true;
  } catch (const audio::Error&) {
  }
  std::optional<audio::Loop> entryLoop;
  if (entryInfo.loop) entryLoop = entryInfo.loop->loop;

  std::optional<audio::InputInfo> input;
  if (codec) {
    try {
      input = audio::Probe(source);
    } catch (const audio::Error&) {
    }
  }
  const uint32_t rate = target.format->sampleRate, channels = target.format->channels;
  // Bit depth counts only for WAV, and only if the entry could be read. A 24-bit WAV for a 16-bit
  // entry of the same rate and channels does not fit and is converted.
  const bool fits = sameKind && input && input->stream.rate == rate && input->stream.channels == channels &&
                    (wantVorbis || !entryRead || input->stream.bits == entryInfo.stream.bits);
  // Says so when the entry's loop would vanish without the user having chosen anything about
  // loops.
  auto lostLoop = [&](bool newHasLoop) {
    if (entryLoop && !newHasLoop && !c.noLoop && !c.keepLoop && c.loopStart.empty())
      d.notes.push_back("'" + file.path + "': the entry it replaces loops (" + audio::FrameTime(entryLoop->start, rate) +
                        "–" + audio::FrameTime(entryLoop->end, rate) +
                        ") and the new track has no loop tags, so it goes in without a loop; --keep-loop copies "
                        "the entry's loop, --loop-start/--loop-end set one, --no-loop says none");
  };
  const std::string entryText = std::string(wantVorbis ? "Vorbis " : "PCM WAV ") + std::to_string(rate) + " Hz " +
                                ChannelsText(channels);
  if (fits && !asked && !evenIfFits) {
    // The file keeps its own tags here, so only those decide whether the loop is lost.
    lostLoop(input->loop.has_value());
    d.convertible = !c.noConvert;
    return d;  // as it is, byte for byte
  }
  if (c.noConvert || (s.force && sameKind && !asked && !evenIfFits)) {
    // The pre-flight refuses it, or --force accepts it; what would have
    // fixed a refusal is said with it. A file that --force cannot put in
    // as it is (a float WAV) is converted after all.
    d.convertible = !c.noConvert && input.has_value();
    if (c.noConvert && input)
      d.hint = "'" + file.path + "' is " + std::string(audio::CodecName(input->stream.codec)) + " " +
               std::to_string(input->stream.rate) + " Hz " + ChannelsText(input->stream.channels) +
               ": leave out --no-convert to have it converted to the entry's " + entryText;
    return d;
  }
  if (!codec) {
    d.verdict = Verdict::Refused;
    d.problems.push_back(audio::UnreadableMessage(file.path, head));
    return d;
  }
  // Probed again just for the error's text, which the first attempt dropped. The general message
  // below covers a second probe that does not throw.
  if (!input) {
    d.verdict = Verdict::Refused;
    try {
      audio::Probe(source);
    } catch (const audio::Error& err) {
      d.problems.push_back("cannot convert '" + file.path + "': " + err.what());
    }
    if (d.problems.empty()) d.problems.push_back("cannot convert '" + file.path + "'");
    return d;
  }
  if (!entryRead) {
    d.verdict = Verdict::Refused;
    d.problems.push_back("cannot convert '" + file.path + "': " + EntryLabel(e, s.codePage) +
                         " cannot be decoded, so its format is not known");
    return d;
  }

  Job j;
  j.index = index;
  // A pointer into the caller's entries, read again in Run: they must not move or go before then.
  j.entry = &e;
  j.path = file.path;
  j.target.codec = wantVorbis ? audio::Target::Codec::Vorbis : audio::Target::Codec::Wav;
  j.target.rate = rate;
  j.target.channels = channels;
  // Lets the converter choose a Vorbis quality near the entry's bitrate when --quality is not
  // given.
  j.target.nominalBitrate = entryInfo.stream.nominalBitrate;
  j.target.bits = wantVorbis ? 16 : entryInfo.stream.bits;
  audio::ConvertOptions& o = j.options;
  o.quality = c.quality;
  o.entryLoop = entryLoop;
  if (c.keepLoop) {
    if (!entryLoop) {
      d.verdict = Verdict::Refused;
      d.problems.push_back("'" + file.path + "': --keep-loop, but " + EntryLabel(e, s.codePage) +
                           " has no loop tags to keep");
      return d;
    }
    o.loop = audio::ConvertOptions::LoopChoice::Keep;
  } else if (c.noLoop) {
    o.loop = audio::ConvertOptions::LoopChoice::None;
  } else if (!c.loopStart.empty()) {
    const auto start = audio::ParseFramePosition(c.loopStart, rate);
    const auto end = audio::ParseFramePosition(c.loopEnd, rate);
    // The end is the first frame after the loop, so an end equal to the start would be an empty
    // loop.
    if (!start || !end || *end <= *start) {
      d.verdict = Verdict::Refused;
      d.problems.push_back("--loop-start " + c.loopStart + " --loop-end " + c.loopEnd +
                           ": give frames at the entry's " + std::to_string(rate) +
                           " Hz or times as m:ss.fff, the end after the start");
      return d;
    }
    o.loop = audio::ConvertOptions::LoopChoice::Set;
    o.setLoop = audio::Loop{*start, *end};
  } else {
    lostLoop(input->loop.has_value());
  }
  // The tag form is looked up only if a loop may be written, since ArchiveForm may have to go
  // through the whole archive. A file without a loop, under no loop option, skips it.
  if (o.loop != audio::ConvertOptions::LoopChoice::None && (input->loop || o.loop != audio::ConvertOptions::LoopChoice::Own))
    o.loopForm = wantVorbis ? s.ArchiveForm() : audio::LoopForm::StartLength;
  if (c.loudness == "match") {
    o.loudness = audio::ConvertOptions::LoudnessChoice::Match;
  } else if (!c.loudness.empty()) {
    o.loudness = audio::ConvertOptions::LoudnessChoice::Target;
    // Dereferenced without a test: ConvertChoicesProblem has already refused text that Lufs cannot
    // read.
    o.targetLufs = *Lufs(c.loudness);
  }
  s.jobs.push_back(std::move(j));
  d.verdict = Verdict::Convert;
  return d;
}

// `files` must be indexed as it was for Decide. A return of 0 does not mean success: failures are
// in `problems`, and one failed job does not stop the others.
int Conversions::Run(std::vector<ReplacementFile>& files, bool showProgress, std::vector<std::string>* problems) {
  State& s = *state_;
  if (s.jobs.empty()) return 0;
  if (const int err = s.io.OpenDir(s.folderPath, &s.dir)) {
    // Reset so that the destructor does not close a directory that never opened.
    s.dir = io::kNoHandle;
    problems->push_back(CannotMessage("write in", s.folderPath, err) + " (the converted files go there)");
    return 0;
  }
  s.folder.emplace(s.io, s.dir, s.folderPath);
  uint64_t total = 0;
  for (const Job& j : s.jobs) total += files[j.index].size;
  Progress progress(s.io, showProgress, s.jobs.size(), total);

  // Runs on several threads at once. Each call writes only to its own job and reads its own file's
  // slot, and neither vector changes size meanwhile, so the references hold without a lock. A
  // failure is left in j.problem for the main thread to collect.
  auto convert = [&](Job& j) {
    ReplacementFile& file = files[j.index];
    // Named: it is read again, as the replacement.
    j.temp = std::make_unique<TempFile>(*s.folder);
    if (const int e = j.temp->Create(false)) {
      j.problem = CannotMessage("create", s.folderPath, e) + " (a temporary for the converted '" + j.path + "')";
      return;
    }
    const io::Handle out = j.temp->handle();
    try {
      // measureEntry is true by default and Decide leaves it so, so the entry's loudness is
      // measured whatever --loudness says. Match needs it for the gain.
      if (j.options.loudness == audio::ConvertOptions::LoudnessChoice::Match || j.measureEntry) {
        EntryBytes es(s.archive, *j.entry);
        std::atomic<bool> never{false};
        j.options.entryLufs = audio::MeasureLoudness(es, &never, false).integratedLufs;
      }
      HandleSource source(s.io, file.handle, file.size);
      FileSink sink(s.io, out);
      audio::ConvertProgress p;
      uint64_t reported = 0;
      // Turns a fraction into newly done bytes, as the progress line adds up. For a file of 1000
      // bytes, 0.25 reports 250 and 0.5 another 250; a fraction that does not advance reports
      // nothing.
      p.onProgress = [&](double fraction) {
        const uint64_t now = uint64_t(fraction * double(file.size));
        if (now > reported) progress.Bytes(now - reported), reported = now;
      };
      const audio::ConvertReport r = audio::Convert(source, j.target, j.options, sink, p);
      // Writes the last block, and must come before Close below.
      sink.Flush();
      j.summary = "'" + j.path + "': " + audio::Summary(r);
      progress.Entry();
    } catch (const audio::Cancelled&) {
      j.problem = "interrupted";
    } catch (const audio::Error& e) {
      j.problem = "cannot convert '" + j.path + "': " + e.what();
    }
    // Closed after a failure too, but an earlier problem is kept as the cause.
    if (const int e = j.temp->Close(); e != 0 && j.problem.empty())
      j.problem = CannotMessage("write", s.folder->Shown(j.temp->name()), e);
    if (!j.problem.empty()) return;
    const std::string name = j.temp->name();
    // Opened again by name, for reading: this is the handle the rewrite will copy from.
    if (const int e = s.io.OpenReadAt(s.dir, name, &j.readHandle)) {
      j.readHandle = io::kNoHandle;
      j.problem = CannotMessage("read", s.folder->Shown(name), e);
      return;
    }
    if (const int e = s.io.Stat(j.readHandle, &j.size, nullptr)) j.problem = CannotMessage("read", s.folder->Shown(name), e);
  };

  // hardware_concurrency may return 0 when the count is unknown.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // No more threads than jobs: with --jobs unset, 8 cores and 3 jobs, 3 threads start.
  const unsigned threads =
      static_cast<unsigned>(std::min<std::size_t>(s.choices.jobs ? s.choices.jobs : cores, s.jobs.size()));
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    // The atomic increment hands each index to one worker only, so a thread that finishes early
    // takes the next job.
    for (std::size_t k; (k = next++) < s.jobs.size();) {
      if (InterruptSignal()) return;
      convert(s.jobs[k]);
    }
  };
  if (threads <= 1) {
    worker();
  } else {
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
    for (std::thread& t : pool) t.join();
  }
  progress.Finish();
  // Comes before the swap, so after an interrupt `files` still has its own handles and the
  // destructor disposes of the converted ones.
  if (const int sig = InterruptSignal()) return 128 + sig;
  for (Job& j : s.jobs) {
    if (!j.problem.empty()) {
      problems->push_back(j.problem);
      continue;
    }
    ReplacementFile& file = files[j.index];
    // The slot's old handle is closed here because it is about to be overwritten.
    s.io.Close(file.handle);
    file.handle = j.readHandle;
    file.size = j.size;
    // Ownership has passed to `files`; without this the destructor would close the handle a second
    // time.
    j.readHandle = io::kNoHandle;
  }
  return 0;
}

std::vector<std::string> Conversions::Summaries() const {
  std::vector<std::string> out;
  for (const Job& j : state_->jobs) {
    if (j.summary.empty()) continue;
    out.push_back(j.summary);
  }
  return out;
}

}  // namespace pakx
