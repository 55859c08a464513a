/*
 * Checks a replacement file, fed in blocks of any size, against the entry it is to replace: same
 * type, intact Ogg Vorbis or PCM WAV, and matching audio. The first bytes are held until the type
 * can be told, then take the same Ogg or WAV path as the later ones. The Ogg path works page by
 * page and packet by packet; the WAV path is a state machine over chunks. Once stopped_ is set, by
 * a refusal or because enough is known, further input is ignored. Finish must come last, since
 * only it can tell a cut file from one still arriving.
 */
#include "libpak/preflight.h"

#include <algorithm>

#include "libpak/bytes.h"
#include "libpak/riff.h"

namespace libpak {

namespace {

constexpr std::size_t kPacketHeadKept = kVorbisIdSize;  // what the checks of a header packet read

constexpr std::size_t kFmtKept = 16;  // format, channels, rate, byte rate, block align, bits
constexpr uint16_t kWavePcm = 1;

// The codec of an Ogg stream, from its first packet.
std::string CodecOf(const std::vector<unsigned char>& p) {
  if (libpak::HasTag(p, 0, "\x01vorbis")) return "Vorbis";
  if (libpak::HasTag(p, 0, "OpusHead")) return "Opus";
  // The literal is split because a hex escape takes every hex digit after it: unsplit, the F of
  // FLAC would become part of the escape.
  if (libpak::HasTag(p, 0, "\x7f" "FLAC") || libpak::HasTag(p, 0, "fLaC")) return "FLAC";
  if (libpak::HasTag(p, 0, "Speex   ")) return "Speex";
  if (libpak::HasTag(p, 0, "\x80theora")) return "Theora video";
  if (libpak::HasTag(p, 0, "PCM     ")) return "PCM";
  if (libpak::HasTag(p, 0, "fishead")) return "a Skeleton index";
  return "";
}

// Completes the sentence "<name> is ..." in Start; EntryTypeWords completes its second half.
// Neither switch has a default, so a compiler that warns about unhandled enum values can point out
// a new type.
std::string TypeWords(ContentType t) {
  switch (t) {
    case ContentType::Ogg: return "an Ogg file";
    case ContentType::Wav: return "a WAV file";
    case ContentType::Data: break;
  }
  return "neither Ogg nor WAV";
}

std::string EntryTypeWords(ContentType t) {
  switch (t) {
    case ContentType::Ogg: return "Ogg";
    case ContentType::Wav: return "WAV";
    case ContentType::Data: break;
  }
  return "data, not audio";
}

// Called for tags other than 1 (PCM) only; a tag without a name here is still reported by its
// number.
std::string WavFormatName(uint16_t tag) {
  switch (tag) {
    case 2: return "Microsoft ADPCM";
    case 3: return "IEEE float";
    case 6: return "A-law";
    case 7: return "mu-law";
    case 0x11: return "IMA ADPCM";
    case 0x55: return "MP3";
    case 0xFFFE: return "WAVE_FORMAT_EXTENSIBLE";
    default: return "format " + std::to_string(tag);
  }
}

std::string Channels(uint32_t n) { return std::to_string(n) + (n == 1 ? " channel" : " channels"); }

}  // namespace

// fileSize must be the length of the whole file, known before the first Feed: the WAV checks
// compare the sizes stated in headers with it, not with the bytes that have arrived.
Preflight::Preflight(std::string name, PreflightTarget target, uint64_t fileSize)
    : name_("'" + std::move(name) + "'"), target_(std::move(target)), fileSize_(fileSize) {}

void Preflight::Refuse(std::string why) {
  // The first refusal wins. Callers rely on this: after OggPacket refuses a packet, OggPage may
  // still run into its own Refuse, which then adds nothing.
  if (stopped_) return;
  result_.refusals.push_back(name_ + ": " + std::move(why));
  stopped_ = true;
}

// Runs once, when the probe bytes are complete or, for a shorter file, from Finish. A type that
// differs from the entry's ends the check before any content is looked at.
void Preflight::Start() {
  started_ = true;
  result_.type = DetectType(head_);
  if (result_.type != target_.type) {
    result_.refusals.push_back(name_ + " is " + TypeWords(result_.type) + ", the entry it replaces is " +
                               EntryTypeWords(target_.type));
    stopped_ = true;
    return;
  }
  if (result_.type == ContentType::Data) {
    stopped_ = true;  // nothing to check in data
    return;
  }
  // The probe bytes are also the start of the content, so they are replayed through the parser;
  // without this the first page or RIFF header would lack its beginning.
  std::vector<unsigned char> head;
  head.swap(head_);
  if (result_.type == ContentType::Ogg) FeedOgg(head);
  else FeedWav(head);
}

void Preflight::Feed(std::span<const unsigned char> bytes) {
  if (stopped_) return;
  fed_ += bytes.size();
  if (!started_) {
    // Until Start has run, head_ never exceeds kTypeProbeSize, so the subtraction cannot wrap.
    // What the block holds beyond the probe is passed on below, after Start has replayed head_.
    const std::size_t take = std::min(bytes.size(), kTypeProbeSize - head_.size());
    head_.insert(head_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (head_.size() < kTypeProbeSize) return;
    Start();
  }
  if (stopped_ || bytes.empty()) return;
  if (result_.type == ContentType::Ogg) FeedOgg(bytes);
  else FeedWav(bytes);
}

// Ogg: pages are gathered whole, then checked.
void Preflight::FeedOgg(std::span<const unsigned char> bytes) {
  while (!bytes.empty() && !stopped_) {
    // Feed stops at the end of the page, so one block may complete several pages and one page may
    // need several blocks. A page still incomplete here has used up the block, and the loop ends.
    bytes = bytes.subspan(page_.Feed(bytes));
    if (page_.NotAPage()) {
      Refuse("no Ogg page at byte " + std::to_string(page_.At()) + " (the file is damaged, or something else follows)");
      return;
    }
    if (!page_.Whole()) continue;
    OggPage();
    page_.Next();
  }
}

void Preflight::OggPage() {
  // Qualified because inside this class the plain name OggPage means this method, not the struct.
  libpak::OggPage p;
  ReadOggPageHeader(page_.Page(), 0, &p);  // whole: it reads
  const std::string at = " at byte " + std::to_string(page_.At());
  if (p.version != 0) return Refuse("Ogg page" + at + " has version " + std::to_string(p.version) + ", not 0");
  // The CRC is compared before the serial, sequence and lacing values are used, so damage is
  // reported as damage and not as, say, a missing page.
  if (OggPageCrc(page_.Page()) != p.crc) return Refuse("Ogg page" + at + " has a wrong CRC (the file is damaged)");
  const unsigned char flags = p.flags;
  const uint32_t serial = p.serial, sequence = p.sequence;
  if (pages_ == 0) {
    if (!(flags & kOggFirst)) return Refuse("the first Ogg page does not begin a stream (the start is missing)");
    serial_ = serial;
  } else if (ended_) {
    // Tested before the serial number: a chained stream normally has a serial of its own and would
    // otherwise be reported as a stream running beside the first.
    if (flags & kOggFirst)
      return Refuse("chained Ogg streams: a second stream begins" + at + "; the game plays one stream");
    return Refuse("Ogg data" + at + ", after the end of the stream");
  } else if (serial != serial_) {
    return Refuse("more than one logical stream: serial " + std::to_string(serial) + at + " beside serial " +
                  std::to_string(serial_) + "; the game plays one stream");
  } else if (flags & kOggFirst) {
    return Refuse("a second begin-of-stream page" + at);
  } else if (sequence != sequence_ + 1) {
    // The first page may carry any sequence number; later ones must each add one. The sum is in
    // uint32_t, so 4294967295 is properly followed by 0.
    return Refuse("Ogg page" + at + " has sequence number " + std::to_string(sequence) + " after " +
                  std::to_string(sequence_) + ": pages are missing");
  }
  sequence_ = sequence;
  ++pages_;

  // Packets: keep the first bytes of each, check the headers as they end.
  if (static_cast<bool>(flags & kOggContinued) != packetOpen_)
    return Refuse(packetOpen_ ? "Ogg page" + at + " does not continue the packet the page before it left open"
                              : "Ogg page" + at + " continues a packet that never began");
  // A lacing value of 255 means the packet goes on, a smaller one ends it: 255, 255, 10 is one
  // packet of 520 bytes, and a packet of exactly 255 bytes is 255, 0. If the page's last value is
  // 255, packetOpen_ stays true and the next page must have the continued flag.
  const std::size_t segments = p.segments;
  const unsigned char* lacing = page_.Page().data() + kOggHeaderSize;
  const unsigned char* body = lacing + segments;
  const uint64_t packetsBefore = packets_;
  for (std::size_t i = 0; i < segments && !stopped_; ++i) {
    const std::size_t n = lacing[i];
    // The inner min keeps the subtraction from wrapping. Once packetHead_ is full, keep is 0 and
    // the rest of the packet is passed over, so long packets cost no memory.
    const std::size_t keep = std::min(n, kPacketHeadKept - std::min(kPacketHeadKept, packetHead_.size()));
    packetHead_.insert(packetHead_.end(), body, body + keep);
    body += n;
    packetOpen_ = true;
    if (n < 255) {
      packetOpen_ = false;
      // OggPacket reads packetHead_ and counts the packet, so it must run before the clear; the
      // tests below see packets_ with this packet included.
      OggPacket();
      packetHead_.clear();
      // The identification header is alone on the first page; the setup
      // header ends its page.
      if (packets_ == 1 && (pages_ != 1 || i + 1 != segments))
        return Refuse("the Vorbis identification header is not alone on the first page");
      if (packets_ == 3 && i + 1 != segments) return Refuse("audio begins on the page of the Vorbis setup header");
    }
  }
  if (stopped_) return;
  // An identification header that spills onto a second page is refused here, since the loop above
  // checks its place only when a packet ends.
  if (pages_ == 1 && packets_ == packetsBefore)
    return Refuse("the first Ogg page holds no complete packet");
  // A page on which no packet ends has no position of its own, so the last real one stands; Finish
  // takes the duration from it.
  if (p.granule != kOggNoGranule) lastGranule_ = p.granule;
  if (flags & kOggLast) ended_ = true;
}

void Preflight::OggPacket() {
  // Packets 0, 1 and 2 must be the three Vorbis headers in that order; later ones are audio and
  // are only counted.
  const uint64_t index = packets_++;
  if (index == 0) {
    const std::string codec = CodecOf(packetHead_);
    if (codec != "Vorbis")
      return Refuse((codec.empty() ? std::string("an unknown codec") : codec) +
                    " in an Ogg container; the game plays Ogg Vorbis only");
    // Vorbis ends this header with a framing bit that must be set. The byte is looked at only
    // after the header has parsed.
    const std::optional<AudioFormat> f = VorbisIdentification(packetHead_);
    if (!f || !(packetHead_[kVorbisFramingAt] & 1)) return Refuse("its Vorbis identification header is damaged");
    result_.format = f;
  } else if (index == 1 && !libpak::HasTag(packetHead_, 0, "\x03vorbis")) {
    Refuse("its second packet is not a Vorbis comment header");
  } else if (index == 2 && !libpak::HasTag(packetHead_, 0, "\x05vorbis")) {
    Refuse("its third packet is not a Vorbis setup header");
  }
}

// WAV: the RIFF header and chunk headers are gathered in buf_, the start of
// "fmt " too; other bodies are skipped.
void Preflight::FeedWav(std::span<const unsigned char> bytes) {
  while (!bytes.empty() && !stopped_) {
    if (wavPart_ == WavPart::Skip) {
      // Bodies are passed over by count, across as many blocks as they take; bufAt_ moves along so
      // that it stays a position in the file.
      const uint64_t n = std::min<uint64_t>(skip_, bytes.size());
      skip_ -= n;
      bufAt_ += n;
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      if (skip_ == 0) wavPart_ = WavPart::ChunkHeader;
      continue;
    }
    if (wavPart_ == WavPart::ChunkHeader && bufAt_ + kRiffChunkHeaderSize > riffEnd_) {
      // Fewer than 8 bytes are left in the RIFF, too few for a chunk header. Whatever follows the
      // RIFF in the file is not examined.
      stopped_ = true;  // the RIFF ends here: Finish says what is missing
      return;
    }
    const std::size_t want = wavPart_ == WavPart::Riff          ? kRiffHeaderSize
                             : wavPart_ == WavPart::ChunkHeader ? kRiffChunkHeaderSize
                                                                : static_cast<std::size_t>(need_);
    // A header split between blocks stays in buf_ until the rest arrives. bufAt_ does not move
    // meanwhile, so the test above gives the same answer on each pass.
    const std::size_t take = std::min(bytes.size(), want - buf_.size());
    buf_.insert(buf_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (buf_.size() < want) continue;
    // Advanced before WavChunk, which needs the position just after the gathered bytes: for a
    // chunk header, that is where its body starts.
    bufAt_ += buf_.size();
    WavChunk();
    buf_.clear();
  }
}

void Preflight::WavChunk() {
  if (wavPart_ == WavPart::Riff) {
    // The RIFF size leaves out the 8 bytes of tag and size before it: 1036 means the RIFF ends at
    // byte 1044. The sum is 64-bit because a size near 4 GiB would wrap in 32.
    riffEnd_ = uint64_t{libpak::ReadU32LE(buf_.data() + kRiffSizeAt)} + 8;
    if (riffEnd_ > fileSize_)
      return Refuse("cut: its RIFF header counts " + std::to_string(riffEnd_) + " bytes, the file has " +
                    std::to_string(fileSize_));
    wavPart_ = WavPart::ChunkHeader;
    return;
  }
  if (wavPart_ == WavPart::Fmt) {
    const unsigned char* f = buf_.data();
    wavFormat_ = libpak::ReadU16LE(f);
    // WAVE_FORMAT_EXTENSIBLE is refused even when its samples are PCM, as the subformat that would
    // say so lies past the 16 bytes kept.
    if (wavFormat_ != kWavePcm)
      return Refuse(WavFormatName(wavFormat_) + " WAV (format " + std::to_string(wavFormat_) +
                    "), not PCM (format 1)");
    AudioFormat a;
    a.channels = libpak::ReadU16LE(f + 2);
    a.sampleRate = libpak::ReadU32LE(f + 4);
    blockAlign_ = libpak::ReadU16LE(f + 12);
    bitsPerSample_ = libpak::ReadU16LE(f + 14);
    if (a.channels == 0 || a.sampleRate == 0 || blockAlign_ == 0 || bitsPerSample_ == 0)
      return Refuse("its fmt chunk is damaged (no channels, rate, block size or sample size)");
    result_.format = a;
    haveFmt_ = true;
    wavPart_ = skip_ > 0 ? WavPart::Skip : WavPart::ChunkHeader;
    return;
  }
  // A chunk header.
  const uint64_t size = libpak::ReadU32LE(buf_.data() + kRiffChunkSizeAt);
  // A chunk of odd size is followed by a pad byte its size does not count: a 5-byte body is
  // skipped as 6, or the next header would be read one byte early.
  const uint64_t pad = size & 1;
  if (libpak::HasTag(buf_, 0, "fmt ")) {
    if (haveFmt_) return Refuse("two fmt chunks");
    if (size < kFmtKept) return Refuse("its fmt chunk is " + std::to_string(size) + " bytes, too short");
    need_ = kFmtKept;
    // What the fmt chunk holds beyond the 16 bytes kept, with its pad: for an 18-byte chunk, 2. It
    // is set now but used only after the Fmt part has been gathered.
    skip_ = size - kFmtKept + pad;
    wavPart_ = WavPart::Fmt;
    return;
  }
  if (libpak::HasTag(buf_, 0, "data")) {
    if (!haveFmt_) return Refuse("its data chunk comes before the fmt chunk");
    const uint64_t end = bufAt_ + size;
    // riffEnd_ was already found to be within the file, so the file test only chooses which of the
    // two ends the message names.
    if (end > fileSize_ || end > riffEnd_)
      return Refuse("cut: its data chunk ends at byte " + std::to_string(end) + ", past the end of the " +
                    (end > fileSize_ ? "file (" + std::to_string(fileSize_) + " bytes)"
                                     : "RIFF chunk (" + std::to_string(riffEnd_) + " bytes)"));
    // Block align is the bytes of one sample across all channels: 44100 Hz with 4 bytes gives
    // 176400 bytes a second, so 882000 bytes of data last 5 seconds.
    const double perSecond = double(result_.format->sampleRate) * blockAlign_;
    result_.format->durationSeconds = double(size) / perSecond;
    stopped_ = true;  // all is known: the rest need not be read
    wavPart_ = WavPart::Skip;
    skip_ = 0;
    return;
  }
  skip_ = size + pad;
  wavPart_ = skip_ > 0 ? WavPart::Skip : WavPart::ChunkHeader;
}

PreflightResult Preflight::Finish() {
  // The file ended before the probe was full. An empty one is refused outright; otherwise the type
  // is judged from the bytes there are.
  if (!started_ && !stopped_) {
    if (fed_ == 0) {
      result_.refusals.push_back(name_ + " is empty");
      stopped_ = true;
    } else {
      Start();
    }
  }
  if (result_.refusals.empty() && result_.type == ContentType::Ogg) {
    const std::string end = std::to_string(page_.At() + page_.Page().size());
    // Next() ran after each whole page, so bytes still held here belong to an unfinished one. The
    // order of these tests makes the message name the earliest thing missing.
    if (!page_.Page().empty()) {
      result_.refusals.push_back(name_ + ": cut: it ends inside an Ogg page, at byte " + end);
    } else if (packets_ < 3) {
      result_.refusals.push_back(name_ + ": cut: it ends at byte " + end + " before its Vorbis " +
                                 (packets_ == 0 ? "identification" : packets_ == 1 ? "comment" : "setup") + " header");
    } else if (!ended_) {
      result_.refusals.push_back(name_ + ": cut: it ends at byte " + end + " without the end-of-stream page");
    } else if (result_.format && lastGranule_ != ~uint64_t{0}) {
      // In Vorbis the granule counts samples per channel, so 441000 at 44100 Hz is 10 seconds.
      result_.format->durationSeconds = double(lastGranule_) / result_.format->sampleRate;
    }
  }
  // For a WAV only an accepted data chunk sets the duration, so its absence means the chunks ran
  // out first.
  if (result_.refusals.empty() && result_.type == ContentType::Wav && !(result_.format && result_.format->durationSeconds)) {
    if (!haveFmt_ && wavPart_ == WavPart::Riff)
      result_.refusals.push_back(name_ + ": cut: it ends inside its RIFF header");
    else
      result_.refusals.push_back(name_ + (haveFmt_ ? ": it has no data chunk" : ": it has no fmt chunk"));
  }
  // The audio against the entry's: mismatches the user may accept.
  if (result_.refusals.empty() && result_.format && target_.format) {
    const AudioFormat& mine = *result_.format;
    const AudioFormat& theirs = *target_.format;
    if (mine.sampleRate != theirs.sampleRate)
      result_.mismatches.push_back(name_ + ": " + std::to_string(mine.sampleRate) + " Hz, the entry it replaces is " +
                                   std::to_string(theirs.sampleRate) + " Hz");
    if (mine.channels != theirs.channels)
      result_.mismatches.push_back(name_ + ": " + Channels(mine.channels) + ", the entry it replaces has " +
                                   std::to_string(theirs.channels));
  }
  // A format read before a later refusal is dropped, so a refused file never reports one.
  if (!result_.refusals.empty()) result_.format.reset();
  stopped_ = true;
  return result_;
}

PreflightResult PreflightBytes(const std::string& name, const PreflightTarget& target,
                               std::span<const unsigned char> bytes) {
  // The bytes are the whole file, so their count serves as the file size.
  Preflight p(name, target, bytes.size());
  p.Feed(bytes);
  return p.Finish();
}

}  // namespace libpak
