// The small reader: the Tesseract engine, in-process through libtesseract.
//
// A reader keeps its engines loaded for the languages of its past reads, so
// reading many crops costs one recognition each and no child process; a
// reader shared by threads lends each concurrent read an engine of its own
// (engine_pool.hpp). The text equals what the `tesseract` program prints for
// the same image with "-l <language> --psm 6": the same image reaches the
// engine (the array's pixels, or the file the program would have decoded),
// in the same page segmentation mode, and the text of a single page carries
// no page separator.
#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/posix.hpp>
#include <zimra_runtime/pyclass.hpp>
#include <zimra_runtime/wait.hpp>

#include <leptonica/allheaders.h>
#include <omp.h>
#include <pybind11/numpy.h>
#include <tesseract/baseapi.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unistd.h>

#include "engine_pool.hpp"
#include "ocr.hpp"

namespace zimra_ocr {
namespace {

using namespace pybind11::literals;

constexpr const char *reader_class = "Small";

// Tesseract language codes with their English names, in code order.
constexpr std::pair<const char *, const char *> language_names[] = {
    {"afr", "Afrikaans"},
    {"amh", "Amharic"},
    {"ara", "Arabic"},
    {"asm", "Assamese"},
    {"aze", "Azerbaijani"},
    {"aze_cyrl", "Azerbaijani - Cyrilic"},
    {"bel", "Belarusian"},
    {"ben", "Bengali"},
    {"bod", "Tibetan"},
    {"bos", "Bosnian"},
    {"bre", "Breton"},
    {"bul", "Bulgarian"},
    {"cat", "Catalan; Valencian"},
    {"ceb", "Cebuano"},
    {"ces", "Czech"},
    {"chi_sim", "Chinese - Simplified"},
    {"chi_tra", "Chinese - Traditional"},
    {"chr", "Cherokee"},
    {"cos", "Corsican"},
    {"cym", "Welsh"},
    {"dan", "Danish"},
    {"dan_frak", "Danish - Fraktur (contrib)"},
    {"deu", "German"},
    {"deu_frak", "German - Fraktur (contrib)"},
    {"dzo", "Dzongkha"},
    {"ell", "Greek, Modern (1453-)"},
    {"eng", "English"},
    {"enm", "English, Middle (1100-1500)"},
    {"epo", "Esperanto"},
    {"equ", "Math / equation detection module"},
    {"est", "Estonian"},
    {"eus", "Basque"},
    {"fao", "Faroese"},
    {"fas", "Persian"},
    {"fil", "Filipino (old - Tagalog)"},
    {"fin", "Finnish"},
    {"fra", "French"},
    {"frk", "German - Fraktur"},
    {"frm", "French, Middle (ca.1400-1600)"},
    {"fry", "Western Frisian"},
    {"gla", "Scottish Gaelic"},
    {"gle", "Irish"},
    {"glg", "Galician"},
    {"grc", "Greek, Ancient (to 1453) (contrib)"},
    {"guj", "Gujarati"},
    {"hat", "Haitian; Haitian Creole"},
    {"heb", "Hebrew"},
    {"hin", "Hindi"},
    {"hrv", "Croatian"},
    {"hun", "Hungarian"},
    {"hye", "Armenian"},
    {"iku", "Inuktitut"},
    {"ind", "Indonesian"},
    {"isl", "Icelandic"},
    {"ita", "Italian"},
    {"ita_old", "Italian - Old"},
    {"jav", "Javanese"},
    {"jpn", "Japanese"},
    {"kan", "Kannada"},
    {"kat", "Georgian"},
    {"kat_old", "Georgian - Old"},
    {"kaz", "Kazakh"},
    {"khm", "Central Khmer"},
    {"kir", "Kirghiz; Kyrgyz"},
    {"kmr", "Kurmanji (Kurdish - Latin Script)"},
    {"kor", "Korean"},
    {"kor_vert", "Korean (vertical)"},
    {"kur", "Kurdish (Arabic Script)"},
    {"lao", "Lao"},
    {"lat", "Latin"},
    {"lav", "Latvian"},
    {"lit", "Lithuanian"},
    {"ltz", "Luxembourgish"},
    {"mal", "Malayalam"},
    {"mar", "Marathi"},
    {"mkd", "Macedonian"},
    {"mlt", "Maltese"},
    {"mon", "Mongolian"},
    {"mri", "Maori"},
    {"msa", "Malay"},
    {"mya", "Burmese"},
    {"nep", "Nepali"},
    {"nld", "Dutch; Flemish"},
    {"nor", "Norwegian"},
    {"oci", "Occitan (post 1500)"},
    {"ori", "Oriya"},
    {"osd", "Orientation and script detection module"},
    {"pan", "Panjabi; Punjabi"},
    {"pol", "Polish"},
    {"por", "Portuguese"},
    {"pus", "Pushto; Pashto"},
    {"que", "Quechua"},
    {"ron", "Romanian; Moldavian; Moldovan"},
    {"rus", "Russian"},
    {"san", "Sanskrit"},
    {"sin", "Sinhala; Sinhalese"},
    {"slk", "Slovak"},
    {"slk_frak", "Slovak - Fraktur (contrib)"},
    {"slv", "Slovenian"},
    {"snd", "Sindhi"},
    {"spa", "Spanish; Castilian"},
    {"spa_old", "Spanish; Castilian - Old"},
    {"sqi", "Albanian"},
    {"srp", "Serbian"},
    {"srp_latn", "Serbian - Latin"},
    {"sun", "Sundanese"},
    {"swa", "Swahili"},
    {"swe", "Swedish"},
    {"syr", "Syriac"},
    {"tam", "Tamil"},
    {"tat", "Tatar"},
    {"tel", "Telugu"},
    {"tgk", "Tajik"},
    {"tgl", "Tagalog (new - Filipino)"},
    {"tha", "Thai"},
    {"tir", "Tigrinya"},
    {"ton", "Tonga"},
    {"tur", "Turkish"},
    {"uig", "Uighur; Uyghur"},
    {"ukr", "Ukrainian"},
    {"urd", "Urdu"},
    {"uzb", "Uzbek"},
    {"uzb_cyrl", "Uzbek - Cyrilic"},
    {"vie", "Vietnamese"},
    {"yid", "Yiddish"},
    {"yor", "Yoruba"},
};

struct PixDeleter {
    void operator()(Pix *pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

// One image as the engine takes it: the pixel rows of an 8-bit grey or
// RGB array, read in place, or a decoded leptonica image.
struct EngineImage {
    std::optional<py::buffer_info> pixels;
    int width = 0, height = 0, bytes_per_pixel = 0, bytes_per_line = 0;
    PixPtr pix;
};

[[noreturn]] void raise_tesseract_error(const std::string &message) {
    py::object error = zrt::global("pytesseract").attr("TesseractError");
    zrt::raise_new(error, 1, message);
}

// The engine keeps coordinates in 16 bits and refuses a wider or taller
// image; Leptonica refuses an image of 2^31 bytes or more. Both refusals
// would otherwise surface as a null image inside the engine.
constexpr size_t largest_side = 32767;
constexpr unsigned long long largest_image_bytes = (1ULL << 31) - 1;

// Refuses, before the engine sees it, an image of `width` x `height`
// pixels the engine would hold at `depth` bits per pixel.
void check_engine_size(size_t width, size_t height, size_t depth) {
    std::string size = "(" + std::to_string(width) + ", " + std::to_string(height) + ")";
    if (width > largest_side || height > largest_side) {
        raise_tesseract_error("Image too large: " + size + " Error during processing.");
    }
    // Leptonica's row length in 32-bit words, times the rows.
    unsigned long long bytes = 4ULL * ((width * depth + 31) / 32) * height;
    if (bytes > largest_image_bytes) {
        raise_tesseract_error("Image too large: " + size + " needs " + std::to_string(bytes) +
                              " bytes, the image library takes less than 2^31");
    }
}

void check_pix_size(Pix *pix) {
    check_engine_size(static_cast<size_t>(pixGetWidth(pix)), static_cast<size_t>(pixGetHeight(pix)),
                      static_cast<size_t>(pixGetDepth(pix)));
}

// `text` as UTF-8 for a C string argument: unencodable text and an
// embedded NUL, which would silently cut the string, are refused.
std::string c_string_argument(py::handle text, const char *what, bool file_name) {
    py::object encoded = py::reinterpret_steal<py::object>(
        file_name ? PyUnicode_EncodeFSDefault(text.ptr())
                  : PyUnicode_AsEncodedString(text.ptr(), "utf-8", "strict"));
    if (!encoded) {
        throw py::error_already_set();
    }
    std::string value = encoded.cast<std::string>();
    if (value.find('\0') != std::string::npos) {
        zrt::raise_new(PyExc_ValueError, std::string(what) + " contains a NUL character");
    }
    return value;
}

// Whether the engine, parsing `language` its own way ("+" between codes,
// "~" before a code to leave out, an empty code standing for its default),
// has at least one language to load. With none it starts without a model,
// reports success, and crashes on the first image.
bool loads_a_language(const std::string &language) {
    size_t at = 0;
    while (at < language.size()) {
        while (at < language.size() && language[at] == '+') {
            ++at;
        }
        if (at == language.size() || language[at] != '~') {
            return true;
        }
        at = language.find('+', at);
    }
    return false;
}

// An array the engine can read in place: uint8 rows of grey or RGB pixels
// whose pixels and channels are packed (the rows may lie anywhere the
// engine's int row length reaches).
bool readable_in_place(const py::array &array) {
    if (array.dtype().kind() != 'u' || array.itemsize() != 1) {
        return false;
    }
    if (array.ndim() < 2 || array.strides(0) <= 0 ||
        array.strides(0) > std::numeric_limits<int>::max()) {
        return false;
    }
    if (array.ndim() == 2) {
        return array.strides(1) == 1;
    }
    return array.ndim() == 3 && array.shape(2) == 3 && array.strides(2) == 1 &&
           array.strides(1) == 3;
}

EngineImage prepare_image(py::handle image) {
    EngineImage prepared;
    if (py::isinstance<py::str>(image)) {
        // A path goes to the engine's own image reader, as the program
        // reads it.
        std::string path = c_string_argument(image, "the image path", true);
        prepared.pix.reset(pixRead(path.c_str()));
        if (!prepared.pix) {
            raise_tesseract_error("Error, cannot read input file " + path);
        }
        check_pix_size(prepared.pix.get());
        return prepared;
    }
    if (py::isinstance<py::array>(image)) {
        py::array array = py::reinterpret_borrow<py::array>(image);
        if (array.ndim() >= 2) {
            // Refused before any conversion: an oversized array (perhaps a
            // broadcast view costing no memory) would be copied first.
            check_engine_size(static_cast<size_t>(array.shape(1)),
                              static_cast<size_t>(array.shape(0)),
                              array.ndim() == 2 ? 8 : 32);
        }
        if (readable_in_place(array) && array.shape(0) > 0 && array.shape(1) > 0) {
            prepared.pixels = array.request();
            prepared.height = static_cast<int>(array.shape(0));
            prepared.width = static_cast<int>(array.shape(1));
            prepared.bytes_per_pixel = array.ndim() == 2 ? 1 : 3;
            prepared.bytes_per_line = static_cast<int>(array.strides(0));
            return prepared;
        }
    }
    // Everything else takes pytesseract's own road: the same conversion
    // (alpha flattened on white, modes kept) and the same lossless file
    // format, decoded from memory instead of a temporary file.
    py::tuple converted = zrt::global("pytesseract").attr("pytesseract").attr("prepare")(image);
    py::object buffer = zrt::lookup("io", "BytesIO")();
    converted[0].attr("save")(buffer, "format"_a = converted[1]);
    std::string encoded = buffer.attr("getvalue")().cast<std::string>();
    prepared.pix.reset(
        pixReadMem(reinterpret_cast<const l_uint8 *>(encoded.data()), encoded.size()));
    if (!prepared.pix) {
        raise_tesseract_error("Error, cannot read the image");
    }
    check_pix_size(prepared.pix.get());
    return prepared;
}

// Runs `work` with the process's standard error sent to a temporary file,
// and returns what was written there. Tesseract reports why a language
// failed to load only on standard error.
template <typename Work> std::string capture_stderr(Work &&work) {
    // Python's own pending error text goes out first, not into the capture.
    py::object python_stderr = zrt::lookup("sys", "stderr");
    if (!python_stderr.is_none()) {
        python_stderr.attr("flush")();
    }
    std::fflush(stderr);
    FILE *sink = std::tmpfile();
    int saved = sink != nullptr ? dup(STDERR_FILENO) : -1;
    if (saved < 0) {
        if (sink != nullptr) {
            std::fclose(sink);
        }
        work();
        return {};
    }
    dup2(fileno(sink), STDERR_FILENO);
    try {
        work();
    } catch (...) {
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        std::fclose(sink);
        throw;
    }
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    std::rewind(sink);
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, sink)) > 0) {
        text.append(chunk, got);
    }
    std::fclose(sink);
    return text;
}

// Lines joined by single spaces, the way pytesseract words the program's
// complaints.
std::string one_line(const std::string &text) {
    std::string joined;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!joined.empty()) {
            joined += ' ';
        }
        joined += line;
        start = end + 1;
    }
    size_t first = joined.find_first_not_of(" \t");
    size_t last = joined.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : joined.substr(first, last - first + 1);
}

// Runs every OpenMP parallel region that this thread starts, for the
// lifetime of the object, on this thread alone, then restores the thread's
// setting.
//
// The engine asks for fixed team sizes (num_threads clauses), which the
// thread's default team size does not cap. A team per recognition costs more
// than it saves on word- and line-sized crops, and the teams of concurrent
// callers, each spinning while it waits, fight over the same cores. The
// runtime's thread limit (OMP_THREAD_LIMIT) is read once, when the runtime
// loads, perhaps before this module, and would then hold for every library
// in the process and every child that inherits the environment. A limit of
// zero active levels makes every region inactive, one thread, whatever it
// asks for; it belongs to the calling thread's data environment, so other
// threads, and this one after the read, keep their own.
class SerialRegions {
public:
    SerialRegions() : saved_(omp_get_max_active_levels()) { omp_set_max_active_levels(0); }
    ~SerialRegions() { omp_set_max_active_levels(saved_); }
    SerialRegions(const SerialRegions &) = delete;
    SerialRegions &operator=(const SerialRegions &) = delete;

private:
    int saved_;
};

// Starts `api` for `language` (codes joined by "+"); Tesseract's status.
int start_engine(tesseract::TessBaseAPI &api, const std::string &language) {
    return api.Init(nullptr, language.c_str(), tesseract::OEM_DEFAULT);
}

std::unique_ptr<tesseract::TessBaseAPI> ready(std::unique_ptr<tesseract::TessBaseAPI> api) {
    api->SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
    return api;
}

// How the engines of a language load. Tesseract says why a language fails
// to load only on standard error, which a load therefore captures; but the
// stream is the process's, so a captured load runs alone, with the GIL held
// so that no Python thread writes meanwhile. Once a language has loaded in
// this process its later loads run side by side, without the GIL and with
// nothing captured: a reader shared by threads starts its engines together
// instead of one after another. A load side by side that fails all the same
// (the language's files changed since) is made again alone, for its message.
class LoadingPolicy {
public:
    // Without the GIL. True when `language` loads side by side; else the
    // caller is the one to load it alone, and must call tried() then. A
    // caller waits while another thread tries the language for the first
    // time: its verdict decides how the rest load.
    bool known_or_try(const std::string &language) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (loaded_.count(language) != 0) {
                return true;
            }
            if (trying_.insert(language).second) {
                return false;
            }
            tried_.wait(lock);
        }
    }

    void tried(const std::string &language, bool loaded) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            trying_.erase(language);
            if (loaded) {
                loaded_.insert(language);
            } else {
                loaded_.erase(language);
            }
        }
        tried_.notify_all();
    }

    // Held, shared, by the loads side by side and, alone, by a captured
    // load: the capture never holds another load's output.
    std::shared_mutex stream;

private:
    std::mutex mutex_;
    std::condition_variable tried_;
    std::set<std::string> loaded_;
    std::set<std::string> trying_;
};

LoadingPolicy &loading_policy() {
    // Never destroyed: reading threads may outlive the module's statics.
    static LoadingPolicy *policy = new LoadingPolicy();
    return *policy;
}

// Counts the engines of a reader loading at once, the most so far kept.
class LoadCount {
public:
    void started() {
        size_t now = ++loading_;
        size_t most = most_.load();
        while (now > most && !most_.compare_exchange_weak(most, now)) {
        }
    }
    void ended() { --loading_; }
    size_t most() const { return most_.load(); }

private:
    std::atomic<size_t> loading_{0};
    std::atomic<size_t> most_{0};
};

// Loads `language` into a new engine alone, its complaints captured; raises
// them when it fails. With the GIL held.
std::unique_ptr<tesseract::TessBaseAPI> load_alone(const std::string &language, LoadCount &count) {
    LoadingPolicy &policy = loading_policy();
    std::unique_lock<std::shared_mutex> alone(policy.stream, std::defer_lock);
    zrt::without_gil([&] { alone.lock(); });
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    int status = 0;
    std::string said = capture_stderr([&] {
        count.started();
        status = start_engine(*api, language);
        count.ended();
    });
    alone.unlock();
    if (status != 0) {
        std::string message = one_line(said);
        if (message.empty()) {
            message = "Failed loading language '" + language + "'";
        }
        raise_tesseract_error(message);
    }
    if (!said.empty()) {
        std::fwrite(said.data(), 1, said.size(), stderr);
    }
    return api;
}

// Initialises `engine` for `language`. A language that fails to load leaves
// the engine as it was: a read in a missing language does not cost the
// reader an engine it has loaded. With the GIL held.
void load(TesseractEngine &engine, const std::string &language, LoadCount &count) {
    LoadingPolicy &policy = loading_policy();
    bool known = zrt::without_gil([&] { return policy.known_or_try(language); });
    std::unique_ptr<tesseract::TessBaseAPI> api;
    if (known) {
        api = zrt::without_gil([&] {
            std::shared_lock<std::shared_mutex> together(policy.stream);
            auto started = std::make_unique<tesseract::TessBaseAPI>();
            count.started();
            int status = start_engine(*started, language);
            count.ended();
            if (status != 0) {
                started.reset();
            }
            return started;
        });
        if (!api) {
            policy.tried(language, false);
            api = load_alone(language, count);
            policy.tried(language, true);
        }
    } else {
        try {
            api = load_alone(language, count);
        } catch (...) {
            policy.tried(language, false);
            throw;
        }
        policy.tried(language, true);
    }
    engine.api = ready(std::move(api));
    engine.language = language;
}

// The text of `prepared`, or nothing when recognition failed. Runs without
// the GIL.
std::optional<std::string> recognise(tesseract::TessBaseAPI &api, const EngineImage &prepared) {
    SerialRegions serial;
    if (prepared.pix) {
        api.SetImage(prepared.pix.get());
    } else {
        api.SetImage(static_cast<const unsigned char *>(prepared.pixels->ptr), prepared.width,
                     prepared.height, prepared.bytes_per_pixel, prepared.bytes_per_line);
    }
    std::unique_ptr<char[]> utf8(api.GetUTF8Text());
    api.Clear();
    if (!utf8) {
        return std::nullopt;
    }
    return std::string(utf8.get());
}

// The engines of one reader, as a Python object the reader holds.
class TesseractEngines {
public:
    TesseractEngines() : pool_(zrt::usable_cpus()) {}

    std::string read(py::handle image, const std::string &language) {
        EngineImage prepared = prepare_image(image);
        EnginePool::Lease engine =
            zrt::without_gil([&] { return pool_.take(language); });
        if (!engine->api || engine->language != language) {
            load(*engine, language, loads_);
        }
        std::optional<std::string> text =
            zrt::without_gil([&] { return recognise(*engine->api, prepared); });
        if (!text) {
            // The engine gives no text only when recognition failed; an
            // empty page reads as "".
            raise_tesseract_error("Error during processing.");
        }
        return *text;
    }

    size_t size() const { return pool_.size(); }
    size_t bound() const { return pool_.bound(); }
    size_t most_loading() const { return loads_.most(); }

private:
    EnginePool pool_;
    LoadCount loads_;
};

py::dict make_languages() {
    py::dict languages;
    for (const auto &[code, name] : language_names) {
        languages[code] = name;
    }
    return languages;
}

} // namespace

void register_small(py::module_ &m) {
    py::class_<TesseractEngines>(m, "_TesseractEngines",
                                 "The Tesseract engines of one small reader.")
        .def(py::init<>())
        .def_property_readonly("size", &TesseractEngines::size, "Engines alive, lent or idle.")
        .def_property_readonly("bound", &TesseractEngines::bound,
                               "The most engines alive at once.")
        .def_property_readonly("most_loading", &TesseractEngines::most_loading,
                               "The most engines that have loaded at once.");

    zrt::PyClass cls(m, reader_class, py::tuple(),
                     "Text reader on the Tesseract engine, for many languages.");
    cls.def("__init__", [](py::object self) {
        py::object log = zrt::global("log");
        log.attr("info")("loading the small OCR model...");
        self.attr("languages") = make_languages();
        zrt::set_private_attr(self, reader_class, "__engines",
                              zrt::global("_TesseractEngines")());
        log.attr("info")("small OCR model loaded successfully");
    });
    cls.def(
        "read",
        [](py::object self, py::object image, py::object language, py::object detections,
           py::object classes) {
            py::object read_one = zrt::private_attr(self, reader_class, "__read");
            return read_contract(image, detections, classes, [&](py::handle one) {
                return read_one(one, "language"_a = language);
            });
        },
        "image"_a, "language"_a = "eng", "detections"_a = py::none(), "classes"_a = py::none());
    cls.def_private(
        "__read",
        [](py::object self, py::object image, py::object language) {
            std::string code = c_string_argument(py::str(language), "the language", false);
            if (code.empty()) {
                zrt::raise_new(PyExc_ValueError,
                               "the language is empty: give a Tesseract language code such "
                               "as \"eng\"");
            }
            if (!loads_a_language(code)) {
                zrt::raise_new(PyExc_ValueError, "the language '" + code +
                                                     "' only leaves languages out (\"~\"): "
                                                     "name at least one to load");
            }
            // Held for the whole read: another thread may drop the
            // reader's reference while an engine works without the GIL.
            py::object engines = zrt::private_attr(self, reader_class, "__engines");
            return py::str(engines.cast<TesseractEngines &>().read(image, code));
        },
        "image"_a, "language"_a = "eng");
}

} // namespace zimra_ocr
