// Test-only extension: the download verdict, fed a response head as plain
// lines, so the decision logic is tested apart from any transfer.
#include <pybind11/stl.h>
#include <zimra_runtime/module.hpp>

#include "verdict.hpp"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace py = pybind11;

namespace {

// Fail leaves the switch to share the final return, so a value outside the four enumerators also
// reads as "fail" and no path ends without a string.
const char *kind_name(zimra_http::Verdict::Kind kind) {
    switch (kind) {
    case zimra_http::Verdict::Write:
        return "write";
    case zimra_http::Verdict::Restart:
        return "restart";
    case zimra_http::Verdict::Complete:
        return "complete";
    case zimra_http::Verdict::Fail:
        break;
    }
    return "fail";
}

// judge(lines, resumed, stored, known_size, slice) -> a dict of the verdict;
// `slice` is (first, last, total) for a slice's transfer.
py::dict judge(const std::vector<std::string> &lines, bool resumed, long long stored,
               std::optional<long long> known_size, std::optional<std::tuple<long long, long long, long long>> slice) {
    // A fresh head for each call, fed in list order, so nothing carries over from one test's
    // response to the next.
    zimra_http::ResponseHead head;
    for (const std::string &line : lines) {
        head.take_line(line);
    }
    zimra_http::AttemptPlan plan;
    plan.path = "file";
    plan.resumed = resumed;
    plan.stored = stored;
    plan.known_size = known_size;
    // Without a slice the plan's own stays unset. The tuple's order is the span's: (0, 99, 1000)
    // becomes SliceSpan{0, 99, 1000}, and swapped values would still compile, all three being long
    // long.
    if (slice) {
        plan.slice = zimra_http::SliceSpan{std::get<0>(*slice), std::get<1>(*slice), std::get<2>(*slice)};
    }
    zimra_http::Verdict verdict = zimra_http::judge(plan, head);
    py::dict out;
    out["kind"] = kind_name(verdict.kind);
    out["append"] = verdict.append;
    out["stored"] = verdict.stored;
    out["required"] = verdict.required;
    out["body_length"] = verdict.body_length;
    out["reason"] = verdict.reason;
    return out;
}

} // namespace

ZIMRA_MODULE(_verdict_probe, m) {
    // With the lines alone, a test judges a transfer that is not resumed, has 0 stored, and has
    // neither a known size nor a slice; pybind11/stl.h turns each None into an empty optional.
    m.def("judge", &judge, py::arg("lines"), py::arg("resumed") = false, py::arg("stored") = 0,
          py::arg("known_size") = py::none(), py::arg("slice") = py::none());
    // slice_offer(lines) -> (length, validator) or None.
    m.def("slice_offer", [](const std::vector<std::string> &lines) -> py::object {
        zimra_http::ResponseHead head;
        for (const std::string &line : lines) {
            head.take_line(line);
        }
        // The lambda names py::object as its return type because None and the tuple are different
        // C++ types, which deduction would reject.
        std::optional<zimra_http::SliceOffer> offer = zimra_http::slice_offer(head);
        if (!offer) {
            return py::none();
        }
        return py::make_tuple(offer->length, offer->validator);
    });
    m.def("announced_length", [](const std::vector<std::string> &lines) {
        zimra_http::ResponseHead head;
        for (const std::string &line : lines) {
            head.take_line(line);
        }
        return zimra_http::announced_length(head);
    });
    m.def("status_is_permanent", [](long status) { return zimra_http::status_is_permanent(status); });
    // The caller passes the error number itself, so a test needs no file system call that really
    // fails.
    m.def("name_refused_by_file_system",
          [](int error_number) { return zimra_http::name_refused_by_file_system(error_number); });
}
