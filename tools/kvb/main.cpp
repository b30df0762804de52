// kvb: looks into results databases and maintains them.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tools/kvb/args.h"
#include "tools/kvb/commands.h"
#include "tools/kvb/select.h"

namespace kovard::kvb {
namespace {

// One row of the command table. PrintUsage and PrintHelp print from it, FindCommand matches its
// name, and Main gives its two option sets to ParseArgs before it calls run, so dispatch needs no
// code for a particular command.
struct Command {
  // Compared in full, letter case included, with the first word of the command line. Main takes
  // help, -h, --help and --version before it searches the table, so a row with one of these names
  // would not be reached.
  const char* name;
  // Called only after the options are parsed and a request for help is ruled out. Its result
  // becomes the exit status of the process, so it has to keep to the list in PrintUsage.
  int (*run)(const Args&);
  // Starts with the command name but without kvb, which both printers put in front. A usage of
  // several lines brings its own newlines and indentation.
  const char* usage;
  // Has to end with a newline, since PrintHelp adds none after it.
  const char* help;
  // The names stand here without their dashes. A name belongs in only one of the two sets, since
  // they say opposite things about the word that follows: in --task T1 the second word is the
  // value, while a word after --json is an argument of its own.
  std::set<std::string> valued;  // options that take a value
  std::set<std::string> flags;   // options that take none
};

// The rows are filled by position, in the order of the members of Command, and PrintUsage lists
// them in the order given here. The texts are literals that nothing compares with the option sets,
// so a new option has to be added to usage, to help and to valued or flags. The help texts also
// promise defaults, exit statuses and JSON members, which the run functions have to keep. The
// table is const and lives until the program ends, so pointers to its rows stay valid.
const Command kCommands[] = {
    {"info",
     RunInfo,
     "info FILE [--task TASK [--run N|LIST|all] [--analysis X]] [--json]",
     "Prints the format version, the file size, the bytes in tables and the bytes\n"
     "that kvb defrag would give back, and for each task its type, its numbers of\n"
     "runs, analyses, channels and samples, and the status of a recording that\n"
     "stopped early.\n"
     "  --task TASK        only this task\n"
     "  --run N|LIST|all   with --task: only these runs\n"
     "  --analysis X       with --task: only this analysis of each run, by name (any\n"
     "                     letter case) or type code\n"
     "  --json             the same as one JSON object (see kvb help tree)\n",
     {"task", "run", "analysis"},
     {"json"}},
    {"tree",
     RunTree,
     "tree FILE [--task TASK [--run N|LIST|all] [--analysis X]] [--json]",
     "Prints the tasks (with their task data), runs (with their parameters), analyses\n"
     "and channels of the file, with the unit, data type and number of stored entries\n"
     "of every channel. A DC sweep's base channel is shown with the swept source that\n"
     "the task data names.\n"
     "  --task TASK        only this task\n"
     "  --run N|LIST|all   with --task: only these runs\n"
     "  --analysis X       with --task: only this analysis of each run, by name (any\n"
     "                     letter case) or type code\n"
     "  --json             the same as one JSON object\n"
     "\n"
     "JSON (schema \"kvb/1\"; info writes the members up to the task counts):\n"
     "  {\"schema\": \"kvb/1\", \"file\", \"format_version\",\n"
     "   info: \"file_size\", \"content_bytes\", \"reclaimable_bytes\",\n"
     "   \"tasks\": [{\"name\", \"type\", \"type_code\", \"status\" (text or null),\n"
     "     \"run_count\", \"analysis_count\", \"channel_count\", \"samples\",\n"
     "     tree: \"task_data\": {name: text},\n"
     "     \"runs\": [{\"number\", \"date\", \"parameters\": {name: number},\n"
     "       \"analyses\": [{\"name\", \"type\", \"type_code\", \"base\", \"x_name\",\n"
     "         \"x_unit\", \"samples\", \"channels\": [{\"name\", \"unit\", \"info\",\n"
     "           \"data_type\", \"type_code\", \"entries\"}]}]}]}],\n"
     "   \"warnings\": [text]}\n"
     "Members are only added in later versions of the schema, never renamed.\n",
     {"task", "run", "analysis"},
     {"json"}},
    {"cat",
     RunCat,
     "cat FILE [TASK] CHANNEL... [--task TASK] [--run N|LIST|all] [--analysis X]\n"
     "          [--index I,J,...] [--format csv|json] [--raw]",
     "Prints the samples of the CHANNELs, one row per step, after the base channel of\n"
     "their analysis (the first channel; a DC sweep's column is named after its swept\n"
     "source). Complex values take two columns (re, im), arrays and records one column\n"
     "per element (name[i], name.field). Enumerations print as the names of their\n"
     "values and characters as text (numbers with --raw).\n"
     "  --task TASK        the task (else the word after FILE)\n"
     "  --run N|LIST|all   the run (default: the first run of the task); a list such\n"
     "                     as 1,3-5 or 'all' prints the runs one after the other with\n"
     "                     a first column 'run'\n"
     "  --analysis X       the analysis by name (TR, DC, AC, any letter case) or type\n"
     "                     code (default: the last analysis of the run)\n"
     "  --index I,J,...    only the element at this path of an array or record\n"
     "  --format csv|json  output format (default csv); JSON is {\"columns\": [names],\n"
     "                     \"rows\": [[values]]}\n"
     "  --raw              enumerations and characters as numbers\n",
     {"task", "run", "analysis", "index", "format"},
     {"raw"}},
    {"check",
     RunCheck,
     "check FILE [--strict] [-q]",
     "Reads the compound file and every table, record and data set, and checks the\n"
     "references between them and the entry indices. Prints each problem; exit\n"
     "status 1 when there is one, 0 when the file is sound. A recording that stopped\n"
     "early (the task data 'status') is a warning: exit status 0, or 3 with --strict.\n"
     "  --strict           exit status 3 when there are warnings\n"
     "  -q, --quiet        no progress display, and no line for a sound file\n",
     {},
     {"strict", "quiet"}},
    {"compress",
     RunCompress,
     "compress FILE [-q|-v]",
     "Rewrites the real-valued samples of the file as change entries. Shows how many\n"
     "of the data sets are done on a terminal. An interrupt (Ctrl-C) stops it after\n"
     "the data set under way (exit status 130).\n"
     "  -q, --quiet        no progress display and no closing line\n"
     "  -v, --verbose      also the file size before and after\n",
     {},
     {"quiet", "verbose"}},
    {"defrag",
     RunDefrag,
     "defrag FILE [-q|-v]",
     "Replaces the file by a compacted copy. Shows on a terminal how much of the\n"
     "file is copied, then the copy's commit and its move over the file. An\n"
     "interrupt (Ctrl-C) before the move leaves the file as it was and removes the\n"
     "copy (exit status 130).\n"
     "  -q, --quiet        no progress display and no closing line\n"
     "  -v, --verbose      also the file size before and after\n",
     {},
     {"quiet", "verbose"}},
    {"convert",
     RunConvert,
     "convert FILE [-q|-v]",
     "Converts a file of format version 3 to version 4, all at once or not at all\n"
     "(an interrupt, Ctrl-C, leaves it as it was: exit status 130).\n"
     "  -q, --quiet        no progress display and no closing line\n"
     "  -v, --verbose      also the file size before and after\n",
     {},
     {"quiet", "verbose"}},
    {"export",
     RunExport,
     "export FILE OUT.h5 | OUT.csv|- --task TASK [--run N|LIST|all]\n"
     "          [--analysis NAME|CODE] [--raw] [--force] [-q]",
     "Writes the whole database to an HDF5 file (OUT ending in .h5 or .hdf5), or one\n"
     "analysis to a CSV file (OUT ending in .csv, or - for standard output). An\n"
     "existing OUT is replaced only with --force.\n"
     "\n"
     "HDF5: a group /TASK/run_N/ANALYSIS per analysis with one dataset per channel,\n"
     "one value per step; complex values as compounds {r, i}, records as compounds,\n"
     "arrays with their dimensions after the steps. Datasets carry the attributes\n"
     "unit, info and data_type, runs their number, date and experiment parameters.\n"
     "A '/' in a name becomes U+2215, a repeated name gets a suffix _2, ...; the\n"
     "original name is kept in the attribute name. Channels that cannot be exported\n"
     "(free data type, unreadable samples) are skipped with a warning.\n"
     "\n"
     "CSV: the base channel first, then the other channels of the analysis, one row\n"
     "per step, as kvb cat writes them; the header gives units in brackets.\n"
     "  --task TASK        the task (required for CSV)\n"
     "  --run N|LIST|all   the run (default: the first run of the task); a list such\n"
     "                     as 1,3-5 or 'all' writes the long form: the runs one after\n"
     "                     the other with a first column 'run'\n"
     "  --analysis X       the analysis by name (TR, DC, AC, any letter case) or type\n"
     "                     code (default: the last analysis of the run)\n"
     "  --raw              enumerations and characters as numbers\n"
     "  --force            replace an existing OUT\n"
     "  -q, --quiet        no progress display\n",
     {"task", "run", "analysis"},
     {"force", "raw", "quiet"}},
    {"plot",
     RunPlot,
     "plot FILE [TASK] CHANNEL... -o OUT.png|OUT.svg|OUT.pdf [--task TASK]\n"
     "          [--run N|LIST|all] [--analysis X] [--width W] [--height H]\n"
     "          [--logy] [--force]",
     "Draws channels over the base channel of their analysis (the first channel) into\n"
     "a PNG, SVG or PDF file (chosen by the extension of OUT), one colour per channel\n"
     "and one y axis per unit: two units share a panel (left and right axis), more\n"
     "units get more panels. AC analyses get a logarithmic frequency axis; complex\n"
     "channels are drawn as magnitude (dB) and phase (degrees) in two panels.\n"
     "Integer, enumeration and character channels are drawn as steps. Steps without\n"
     "a finite value break the lines. Long channels are drawn from the smallest and\n"
     "largest value of each pixel column, so no peak is lost.\n"
     "  -o, --output OUT      the picture to write (.png, .svg or .pdf; - writes PNG\n"
     "                        to standard output); written whole or not at all\n"
     "  --task TASK           the task (else the word after FILE)\n"
     "  --run N|LIST|all      the run (default: the first run of the task); a list\n"
     "                        such as 1,3-5 or 'all' overlays the runs, each curve\n"
     "                        labelled with its run and parameters (later runs are\n"
     "                        drawn over the steps of the first)\n"
     "  --analysis X          the analysis by name (TR, DC, AC, any letter case) or\n"
     "                        type code (default: the last analysis of the run)\n"
     "  --width W, --height H the picture size in pixels (default 800 x 500)\n"
     "  --logy                logarithmic y axes (values <= 0 are left out)\n"
     "  --force               replace an existing OUT\n",
     {"o", "output", "task", "run", "analysis", "width", "height"},
     {"logy", "force"}},
    {"view",
     RunView,
     "view FILE... [--port N] [--host H] [--no-browser]",
     "Serves a waveform viewer for the files to a web browser and opens it. The page\n"
     "shows the tasks, runs, analyses and channels of every file and plots the chosen\n"
     "channels; while a simulation records into a file, the page follows it, and a\n"
     "recording that stopped early shows its status (the task data 'status') by its\n"
     "task. Only the files named here can be read through the server, and only with\n"
     "the token of the printed address. Ctrl-C stops the server.\n"
     "  --port N       the port (default: a free one)\n"
     "  --host H       the address to serve on (default 127.0.0.1; any other address\n"
     "                 lets others on the network reach the server with the token)\n"
     "  --no-browser   print the address only; no browser is opened either when\n"
     "                 there is no display\n",
     {"port", "host"},
     {"no-browser"}},
};

// The caller picks the stream: Main uses stderr when the command is missing, which is an error,
// and stdout when help was asked for, so that it can be piped into a pager.
void PrintUsage(FILE* out) {
  std::fprintf(out, "usage: kvb COMMAND [ARGS]\n\ncommands:\n");
  // The usage goes in as an argument and not as the format, so a percent sign in it would print as
  // it stands.
  for (const Command& c : kCommands) std::fprintf(out, "  kvb %s\n", c.usage);
  // This text is itself the format string and has no arguments, so a percent sign added here must
  // be doubled. Scripts can rely on the statuses listed: main returns 1 for an exception that
  // reaches it, and an interrupt, signal 2, gives 128 + 2 = 130.
  std::fprintf(out,
               "\n'kvb help COMMAND' or 'kvb COMMAND --help' describes a command; 'kvb --version'\n"
               "tells the version.\n"
               "\n"
               "exit status:\n"
               "  0  success\n"
               "  1  failure: a file, task, run, analysis or channel that is not there, a\n"
               "     damaged file, an output that cannot be written, a problem kvb check found\n"
               "  2  usage error: unknown command or option, missing or bad argument\n"
               "  3  kvb check --strict: warnings only (a recording that stopped early)\n"
               "  128+N  stopped by signal N (130: Ctrl-C) in compress, defrag, convert\n");
}

// Goes through the table row by row and needs the whole name, so inf does not find info. The
// result points into kCommands and must not be freed. It prints nothing itself; both callers turn
// nullptr into a message with UnknownCommand.
const Command* FindCommand(const std::string& name) {
  for (const Command& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

// "unknown command 'x'", with the commands close to it.
std::string UnknownCommand(const std::string& name) {
  // Collected from the table at each call, so a new command becomes a possible suggestion without
  // a second list to maintain.
  std::vector<std::string> names;
  for (const Command& c : kCommands) names.emplace_back(c.name);
  // The suggestion is appended with nothing in between, so any space or punctuation before it has
  // to come from DidYouMean.
  return "unknown command '" + name + "'" + DidYouMean(name, names);
}

// Serves both kvb help COMMAND and kvb COMMAND --help, which therefore print the same text, on
// stdout.
void PrintHelp(const Command& c) { std::printf("usage: kvb %s\n\n%s", c.usage, c.help); }

// Decides in a fixed order: the words it handles itself, then the table, then the options of the
// command found, then its help, and last the command. It returns the status instead of calling
// exit, so local objects are destroyed on each path and main can catch what is thrown.
int Main(int argc, char** argv) {
  // argv[0] is the program name, so a count below 2 means that no command was given. The test has
  // to come before argv[1] is made a string, because the entry at argc is a null pointer.
  if (argc < 2) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  const std::string first = argv[1];
  // These count only as the first word. After a command name, the request for help arrives through
  // ParseArgs as args.help.
  if (first == "--help" || first == "-h") {
    PrintUsage(stdout);
    return 0;
  }
  if (first == "help") {
    // argc is 2 for kvb help alone and 3 for kvb help cat, so argv[2] may be read only past this
    // test.
    if (argc == 2) {
      PrintUsage(stdout);
      return 0;
    }
    const Command* c = FindCommand(argv[2]);
    // Too many words are reported ahead of an unknown name: kvb help foo bar has argc 4 and is
    // told that help takes one COMMAND, whether foo exists or not. Past this test c is not null.
    if (!c || argc > 3)
      return UsageError("", argc > 3 ? "help takes one COMMAND" : UnknownCommand(argv[2]));
    PrintHelp(*c);
    return 0;
  }
  // Words after it are not looked at, just as after a leading --help.
  if (first == "--version") {
    std::printf("kvb %s\n", KOVARD_VERSION);
    return 0;
  }
  const Command* c = FindCommand(first);
  if (!c) return UsageError("", UnknownCommand(first));
  Args args;
  std::string error;
  // Skips the program name and the command: kvb info a.kvb --json has argc 4 and passes on a.kvb
  // and --json. With argc 2 both ends of the range are equal and the list is empty. The sets come
  // from the row found, so the same option can be known to one command and unknown to another.
  if (!ParseArgs(std::vector<std::string>(argv + 2, argv + argc), c->valued, c->flags, args, error))
    return UsageError(first, error);
  // Comes after a successful parse, so a parse error is reported even when --help is given too,
  // and before run, so the command does not start when only its description is wanted.
  if (args.help) {
    PrintHelp(*c);
    return 0;
  }
  return c->run(args);
}

}  // namespace
}  // namespace kovard::kvb

int main(int argc, char** argv) {
  // Catching here makes sure that the stack is unwound, so destructors run, such as the one of
  // OutputFile that removes its temporary file. With an uncaught exception the language leaves it
  // open whether that happens.
  try {
    return kovard::kvb::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvb: %s\n", e.what());
  } catch (...) {
    // Whatever was thrown here does not derive from std::exception, so there is no text to print.
    std::fprintf(stderr, "kvb: unexpected failure\n");
  }
  // Reached only from a handler, since the try block returns. It is the status that PrintUsage
  // lists for failure.
  return 1;
}
