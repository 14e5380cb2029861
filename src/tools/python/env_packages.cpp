/*
 * Works out which well-known Python packages the bundled environment has and writes the python
 * tool's description around them. environment_packages reads a pip freeze file from the resource
 * directory once and passes its text to named_packages. named_packages turns each line into a
 * normalised project name and keeps the kKnown entries found among them, in kKnown's order.
 * python_description splices the comma-joined list into fixed text. A missing or non-UTF-8 file
 * gives an empty list, and the description then leaves out the installed clause.
 */
#include "tools/python/env_packages.hpp"

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace kestrune::tools::python {

namespace {

struct Known {
  const char* name;   // as pip lists it, before normalising
  const char* shown;  // what the model is told
};

// Spreadsheets and data first, then documents, PDF and OCR: what tasks reach for most.
constexpr Known kKnown[] = {
    {"pandas", "pandas"},
    {"numpy", "numpy"},
    {"openpyxl", "openpyxl"},
    {"matplotlib", "matplotlib"},
    {"seaborn", "seaborn"},
    {"scipy", "scipy"},
    {"statsmodels", "statsmodels"},
    {"python-docx", "python-docx"},
    {"python-pptx", "python-pptx"},
    {"pypdf", "pypdf"},
    {"pdfplumber", "pdfplumber"},
    {"pdfminer.six", "pdfminer.six"},
    {"pypdfium2", "pypdfium2"},
    {"rapidocr-onnxruntime", "rapidocr_onnxruntime"},
    {"tesserocr", "tesserocr (OCR, lang='rus+eng')"},
    {"pytesseract", "pytesseract (OCR, lang='rus+eng')"},
    {"pillow", "Pillow"},
};

// The name pip compares: lower case, every run of "-", "_" and "." one "-".
std::string normalized(std::string_view name) {
  std::string out;
  bool separator = false;
  for (char c : name) {
    // Separators only set a flag, so a run collapses to one '-'. For example, "Foo__Bar.baz"
    // becomes "foo-bar-baz". Leading separators vanish because out is still empty, and trailing
    // ones vanish because no letter follows.
    if (c == '-' || c == '_' || c == '.') {
      separator = true;
      continue;
    }
    if (separator && !out.empty()) out += '-';
    separator = false;
    // Only ASCII capitals are lowered; every other byte is copied as it is.
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// The project name of a freeze line: what stands before "==", " @ " or any other version clause.
std::string_view line_name(std::string_view line) {
  // The name stops at the first of these characters: "pandas==2.1" gives "pandas", "pkg @ file"
  // gives "pkg", and "name[extra]" gives "name". With none present, npos keeps the whole line.
  auto end = line.find_first_of("=<>!~ @;[");
  return line.substr(0, end);
}

}  // namespace

std::vector<std::string> named_packages(std::string_view freeze) {
  std::vector<std::string> listed;
  while (!freeze.empty()) {
    auto lf = freeze.find('\n');
    std::string line = text::trim(freeze.substr(0, lf));
    // A last line without a newline is still read, because npos empties the rest.
    freeze = lf == std::string_view::npos ? std::string_view() : freeze.substr(lf + 1);
    // Comment lines and option lines such as "-e" or "--index-url" name no package and are
    // skipped.
    if (line.empty() || line.front() == '#' || line.front() == '-') continue;
    listed.push_back(normalized(line_name(line)));
  }
  std::vector<std::string> out;
  // The outer loop runs over kKnown, so the result follows kKnown's order, not the file's. The
  // break stops a duplicate freeze line from listing a package twice.
  for (const auto& known : kKnown) {
    for (const auto& name : listed) {
      // Both sides are normalised, so "pdfminer.six" in kKnown matches "pdfminer-six" or
      // "PDFMiner.six" in the file.
      if (name == normalized(known.name)) {
        out.emplace_back(known.shown);
        break;
      }
    }
  }
  return out;
}

const std::vector<std::string>& environment_packages() {
  // The static initialiser runs once per process, so the file is read on the first call only and
  // later edits to it are not seen.
  static const std::vector<std::string> packages = [] {
    auto text = fs::read_file(paths::resource_dir() / "pyenv.freeze");
    if (!text || !fs::valid_utf8(*text)) return std::vector<std::string>{};
    return named_packages(*text);
  }();
  return packages;
}

std::string package_list_text(const std::vector<std::string>& packages) {
  std::string out;
  for (const auto& p : packages) {
    // The separator goes only between items, so an empty list gives an empty text.
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

std::string python_description(const std::vector<std::string>& packages) {
  // With packages present, ": pandas, numpy are installed" follows "data work"; with none, nothing
  // is added.
  std::string installed =
      packages.empty() ? std::string() : fmt::format(": {} are installed", package_list_text(packages));
  return fmt::format(
      "Run a Python 3 script for data work{}. The current directory is the sandbox: files you created "
      "earlier "
      "in this task are ALREADY here \xE2\x80\x94 read them back with RELATIVE paths (or KESTRUNE_OUTPUT) to "
      "verify and continue your work; no acceptance is needed for that. Save outputs with RELATIVE paths "
      "(e.g. `summary.xlsx`, `charts/sales.png`) and they will be offered to the user. Read the user's "
      "original inputs from the workspace: `os.path.join(os.environ['KESTRUNE_WORKSPACE'], 'data.xlsx')`. "
      "Never write into KESTRUNE_WORKSPACE directly. matplotlib uses the Agg backend (no windows) "
      "\xE2\x80\x94 save figures with savefig. Print what you found: stdout is all you get back. No network "
      "access is guaranteed. Pass project=<id> to work with a connected project's documents: "
      "KESTRUNE_PROJECT is its input folder, relative outputs are staged centrally for that project. "
      "KESTRUNE_PROJECTS is a JSON id-to-folder map. Provide either code (temporary script) or "
      "script='scripts/name.py' to run a reusable script from Kestrune's home library (a script you just "
      "wrote with `write` works too, without waiting for acceptance). A successfully run library script is "
      "recorded in the selected project's AGENTS.md.",
      installed);
}

}  // namespace kestrune::tools::python
