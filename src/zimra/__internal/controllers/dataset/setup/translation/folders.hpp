// The translation's input and output folders: what the translation may read,
// what it may replace, and the hidden staging folder it writes into before the
// finished output takes the place of the previous one.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zimra_dataset_setup {
namespace py = pybind11;

// The hidden file that every translation leaves in its output. A folder is
// recognised as an earlier translation's output by this file alone, never by
// its layout: a user's own dataset has train/ and valid/ too.
inline constexpr const char *translation_mark = ".zimra-translation";

// Raises when `source` is no dataset that a translation into `label_format`
// can read: FileNotFoundError when it does not exist, NotADirectoryError when
// it is a file, the OSError of the cause when it cannot be read, ValueError
// when it is empty or a YOLO layout lacks its manifest.json.
void check_input_folder(py::handle source, py::handle label_format);

// Raises ValueError when a translation of `input` must not write `output`.
// The output is replaced whole, so it is never the root, the home folder,
// zimra's data or database folder, the input, nor a folder holding one of
// them or inside the input; nor a symbolic link, a file, a mount point, or
// below a file or a folder it cannot write in. An existing output must be
// empty or hold the translation mark. The translate command checks with it
// before it makes the translator; the translator's claim that follows takes
// that check over, judging again only what may have changed since.
void check_output_folder(py::object input, py::object output);

// One failed step of putting the output in place: the errno and the native
// path it concerns. Made on any thread; turned into a Python exception by
// OutputFolder::raise on the loop thread.
struct FolderFailure {
    enum class Step {
        mark, // writing the translation mark into the staging folder
        swap, // putting the new output in place of the previous one
    };
    Step step;
    int error = 0;
    std::string path;
};

// What a test makes of the file system below the output, read from the
// environment variable ZIMRA_TEST_OUTPUT_FAULTS (comma-separated), which no
// real run sets: "no-exchange" (the file system can't swap two folders in
// one step), "killed-at-swap" (the process is killed in the middle of the
// swap), "pace=MS" (each removed entry takes MS milliseconds more) and
// "unremovable=NAME" (an entry of that name can't be removed).
struct OutputFaults {
    bool no_exchange = false;
    bool killed_at_swap = false;
    int pace_ms = 0;
    std::string unremovable;

    static OutputFaults from_environment();
};

// A folder beside the output that this run could not remove at once: handed
// to a helper process that removes it in the background (error 0), or kept
// by the failure of its removal (the errno).
struct Leftover {
    enum class Kind {
        previous, // the output this run replaced
        written,  // what this run wrote before it stopped
        earlier,  // what an earlier run left
    };
    Kind kind;
    std::string path;
    int error = 0;
};

// The output folder of one translation, held from the claim to the end of
// the run. The converter writes into staging(); commit() puts that folder in
// place of the output, discard() removes it. The output's lock and the
// staging folder's lock go with the object.
//
// Threads: claim(), staging_text(), raise(), report() and name_the_output()
// run on the loop thread with the GIL held; commit() and discard() touch no
// Python object and run without the GIL, on any one thread at a time. The
// object holds no Python object, so it may be destroyed anywhere.
class OutputFolder {
public:
    // Every check that can refuse runs first, before anything is touched
    // (check_output_folder, with the mark rule waived when `zimras_own`: a
    // training session's target under the data folder is zimra's own, and
    // outputs from before the mark have none). Then it makes the output's
    // parent folders, takes the output's lock (BlockingIOError while another
    // translation holds it), puts back a previous output that a run killed
    // in the middle of its swap left aside, and makes and locks this run's
    // staging folder. Fast: it removes nothing.
    static std::unique_ptr<OutputFolder> claim(py::handle input, py::handle output, bool zimras_own);

    OutputFolder(const OutputFolder &) = delete;
    OutputFolder &operator=(const OutputFolder &) = delete;
    ~OutputFolder();

    // The staging folder, as a native path and as Python text.
    const std::string &staging() const { return staging_; }
    py::object staging_text() const;

    // Leaves the translation mark in the staging folder, swaps it with the
    // output (whose previous content is then removed) and removes what
    // killed runs into the same output left behind. Nothing, or the step
    // that failed: up to the swap the previous output stays as it was.
    std::optional<FolderFailure> commit();
    // Removes the staging folder (nothing once committed) and what killed
    // runs left behind.
    void discard();

    // One line for each folder that commit() or discard() left beside the
    // output: where a removal goes on in the background, or which folder
    // could not be removed and why.
    void report();

    // Raises the failure as the io_exceptions error of its step, naming the
    // output as the user gave it, with the system's error text; its context
    // is the OSError (errno, text, output).
    [[noreturn]] void raise(const FolderFailure &failure) const;
    // Failures inside the conversion name the staging folder; the user knows
    // the output by the name they gave. Rewrites the texts of `error` and of
    // the errors in its context chain.
    void name_the_output(py::handle error) const;

private:
    OutputFolder();
    void put_back_replaced() const;
    void remove_leftovers();
    class Lock;
    // Removes `folder`, what goes at once here and the rest in the
    // background, renamed to an `aside_purpose` sibling first when one is
    // given; `held` is the folder's lock, taken here when null. What it
    // leaves is kept in leftovers_ as `kind`.
    void remove_soon(const std::string &folder, std::unique_ptr<Lock> held, const char *aside_purpose,
                     Leftover::Kind kind);

    std::string shown_;  // the output as the user gave it (native bytes)
    std::string folder_; // where the output is: parent folder resolved, last name kept
    std::string parent_;
    std::string name_;
    std::string staging_;
    std::string python_;       // the interpreter a removal helper runs
    std::string package_root_; // the folder holding this package, for the helper
    std::vector<std::string> environment_; // the helper's, as the process had it
    OutputFaults faults_;
    std::unique_ptr<Lock> output_lock_;
    std::unique_ptr<Lock> staging_lock_;
    std::vector<Leftover> leftovers_;
    bool committed_ = false;
};

// The removal a helper process runs: all of `folder`, however long it
// takes. The folder's lock came with the process.
void remove_leftover(py::handle folder);

} // namespace zimra_dataset_setup
