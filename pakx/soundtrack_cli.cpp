// `pakx soundtrack`'s command line.
#include <memory>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "libpak/album.h"
#include "pakx/cli.h"
#include "pakx/soundtrack.h"

namespace pakx::cli {

namespace {
// A tag's text given on the command line: not empty, and UTF-8.
std::function<std::string(const std::string&)> TagText(std::string what) {
  // The returned string is the parser's verdict: empty accepts the value, anything else is the
  // message shown. The check runs only on values from the command line, so the empty default
  // artist stands while an explicit empty one is refused.
  return [what = std::move(what)](const std::string& s) {
    bool valid = true;
    // Decoded only for the validity flag; the text itself is dropped.
    DecodeUtf8(s, &valid);
    return s.empty() ? what + " must not be empty" : valid ? std::string() : what + " is not UTF-8 text";
  };
}
}  // namespace

Command AddSoundtrackCommand(CLI::App& app) {
  // The parser holds references to these fields and fills them after this function has returned.
  // The copy of the pointer in the callback below keeps them alive until then.
  auto o = std::make_shared<SoundtrackOptions>();
  auto* cmd = app.add_subcommand(
      "soundtrack", "Write the Ogg and WAV entries as a tagged album: numbered files, a playlist, a cover");
  AddArchive(*cmd, o->archive);
  AddOutputFolder(*cmd, o->outDir, "Folder to put the album's folder in, created if missing (default: .)");
  cmd->add_option("--album", o->album, "The album's name: its tag, folder and playlist (default: Gravemire)")
      ->type_name("NAME")
      ->check(TagText("the album name"));
  cmd->add_option("--artist", o->artist, "The artist, as ARTIST and ALBUMARTIST of every track (default: none)")
      ->type_name("NAME")
      ->check(TagText("the artist"));
  cmd->add_option("--date", o->date, "The album's year, as DATE of every track (default: none)")
      ->type_name("YYYY")
      ->check([](const std::string& s) { return AlbumDateProblem(s); });
  // For the titles and the cover only the path is stored; nothing at parse time tests that the
  // file exists.
  cmd->add_option("--titles", o->titles, "CSV of `pakx list --csv --long` with its column \"title\" filled in")
      ->type_name("FILE");
  cmd->add_option("--cover", o->cover, "A JPEG or PNG image, written as cover.jpg or cover.png")
      ->type_name("IMAGE");
  AddRenderOptions(*cmd, o->render);
  AddCollision(*cmd, o->collision, false);
  cmd->add_flag("-q,--quiet", o->quiet, "No progress line and no summary");
  AddJobs(*cmd, o->jobs, "Files written at the same time (default: what suits the output folder; 1: one by one)");
  return {cmd, [o](const Shared& shared) {
            // The shared options reach the command only when it runs, so the code page is copied
            // just before the work starts.
            o->codePage = shared.codePage;
            return RunSoundtrack(*o);
          }};
}

}  // namespace pakx::cli
