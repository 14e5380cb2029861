// The packages named to the model: only those the environment's freeze list holds, compared as pip
// compares names, in a fixed order; the registered python tool names those of the delivered list.
#include "tools/python/env_packages.hpp"

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "tools/mod/tool.hpp"

namespace kestrune::tools::python {
namespace {

// Each case gives freeze-list text and the names expected back, in a fixed spelling and order:
// "Python_Docx==0.8.11" and "PDFMiner-Six==1" come out as "python-docx" and "pdfminer.six", after
// pandas.
TEST(EnvPackages, NamesOnlyListedPackagesInTheirFixedOrder) {
  struct Case {
    const char* name;
    const char* freeze;
    std::vector<std::string> named;
  };
  // Cases cover CRLF ends, spaces round "==", "@" references and ">=" clauses; a name that only
  // starts like a known one, such as "pandas-stubs", names nothing.
  const Case cases[] = {
      {"empty list", "", {}},
      {"order is the fixed one, not the list's", "scipy==1.10.1\npandas==1.5.3\n", {"pandas", "scipy"}},
      {"names compared as pip does",
       "Python_Docx==0.8.11\r\nPDFMiner-Six==1\nPANDAS==2\npillow==9\n",
       {"pandas", "python-docx", "pdfminer.six", "Pillow"}},
      {"a name that only starts like a known one", "pandas-stubs==1\nnumpyro==1\nseaborn-image==1\n", {}},
      {"comments, editable lines and blanks skipped",
       "# pandas==1\n\n  -e git+https://h/numpy.git#egg=numpy\n  openpyxl == 3.0.9  \n",
       {"openpyxl"}},
      {"direct references and other version clauses",
       "tesserocr @ file:///w/tesserocr.whl\nstatsmodels>=0.13\n",
       {"statsmodels", "tesserocr (OCR, lang='rus+eng')"}},
      {"unrelated packages are not named", "dbus-python==1.3.2\npython-apt==2.6.0\nPyYAML==6.0\n", {}},
  };
  // The case name goes into the failure message so a failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(named_packages(c.freeze), c.named) << c.name;
}

TEST(EnvPackages, DescriptionSaysWhatIsInstalledOrNothing) {
  // Only the start is checked: names joined by ", " before "are installed", or no such clause for
  // an empty list.
  EXPECT_TRUE(
      python_description({"pandas", "numpy"})
          .starts_with("Run a Python 3 script for data work: pandas, numpy are installed. The current"));
  EXPECT_TRUE(
      python_description({}).starts_with("Run a Python 3 script for data work. The current directory"));
}

TEST(EnvPackages, PythonToolNamesThePackagesOfTheDeliveredList) {
  auto freeze = fs::read_file(paths::resource_dir() / "pyenv.freeze");
  // A freeze file that cannot be read means an empty list is expected.
  std::vector<std::string> expected = freeze ? named_packages(*freeze) : std::vector<std::string>{};
  EXPECT_EQ(environment_packages(), expected);
  // Only a tool named "python" is compared; if there is none, the loop checks nothing.
  for (const auto& tool : all_tools()) {
    if (tool.name == "python") EXPECT_EQ(tool.description, python_description(expected));
  }
}

}  // namespace
}  // namespace kestrune::tools::python
