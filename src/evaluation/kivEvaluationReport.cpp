#include "evaluation/kivEvaluationReport.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "io/kivAtomicFileWrite.h"
#include "util/kivMessage.h"

namespace {

// One cell per column after label and name: the measure and its printed decimals.
struct Column {
  double kivLabelMeasures::*value;
  int decimals;
};
const Column kColumns[] = {
    {&kivLabelMeasures::dice, 6},       {&kivLabelMeasures::jaccard, 6}, {&kivLabelMeasures::referenceMl, 4},
    {&kivLabelMeasures::testMl, 4},     {&kivLabelMeasures::volumeDiff, 6}, {&kivLabelMeasures::fnr, 6},
    {&kivLabelMeasures::fpr, 6},        {&kivLabelMeasures::hd, 4},      {&kivLabelMeasures::hd95, 4},
    {&kivLabelMeasures::msd, 4},        {&kivLabelMeasures::surfaceDice, 6},
};

std::string Format(double v, int decimals) {
  if (std::isnan(v)) return "NA";
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, v);
  return text;
}

// RFC 4180: a cell holding a comma, a quote or a line break is quoted, its quotes doubled.
std::string CsvCell(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

bool WriteText(const std::string& text, const std::string& fileName) {
  if (fileName == "-") {
    PrintText(text);
    return true;
  }
  // A device or a pipe (/dev/null, a FIFO) is written into: renaming a temporary file over it
  // would replace the device itself. A link's target gets the report through the writer.
  if (IsDeviceOrPipe(fileName)) {
    std::ofstream device(fileName, std::ios::binary);
    device << text;
    device.flush();
    if (!device) return PrintError("cannot write report ", fileName);
    return true;
  }
  kivAtomicFileWrite file(fileName);
  if (file.Path().empty()) return PrintError("cannot write report ", fileName, ": its folder is missing or not writable");
  std::ofstream out(file.Path(), std::ios::binary);
  out << text;
  out.close();
  if (!out) return PrintError("cannot write report ", fileName);
  return file.Commit();
}

std::vector<std::string> Cells(const kivLabelMeasures& m) {
  std::vector<std::string> cells;
  for (const Column& c : kColumns) cells.push_back(Format(m.*(c.value), c.decimals));
  return cells;
}

}  // namespace

const std::vector<std::string>& EvaluationReportColumns() {
  static const std::vector<std::string> columns = {"label",   "name",    "dice",    "jaccard", "ref_ml",
                                                   "test_ml", "volume_diff", "fnr", "fpr",     "hd_mm",
                                                   "hd95_mm", "msd_mm",  "surface_dice"};
  return columns;
}

kivEvaluationReport MakeEvaluationReport(const kivLabelEvaluation& evaluation, const std::vector<std::string>& names) {
  kivEvaluationReport report;
  report.rows = evaluation.GetMeasures();
  report.names = names;
  report.names.resize(report.rows.size());
  report.mean = evaluation.GetMean();
  return report;
}

std::string MeanRowName(const kivEvaluationReport& report) {
  std::ostringstream name;
  name << "over " << report.rows.size() << (report.rows.size() == 1 ? " label" : " labels");
  for (size_t k = 0; k < report.rows.size(); ++k) name << (k == 0 ? ": " : " ") << report.rows[k].label;
  if (!report.mean.reason.empty()) name << "; " << report.mean.reason;
  return name.str();
}

bool WriteEvaluationCsv(const kivEvaluationReport& report, const std::string& fileName) {
  std::ostringstream text;
  const std::vector<std::string>& columns = EvaluationReportColumns();
  for (size_t c = 0; c < columns.size(); ++c) text << (c ? "," : "") << columns[c];
  text << "\n";
  const auto row = [&](const std::string& label, const std::string& name, const kivLabelMeasures& m) {
    text << label << "," << CsvCell(name);
    for (const std::string& cell : Cells(m)) text << "," << cell;
    text << "\n";
  };
  for (size_t k = 0; k < report.rows.size(); ++k)
    row(std::to_string(report.rows[k].label), report.names[k], report.rows[k]);
  row("mean", MeanRowName(report), report.mean);
  return WriteText(text.str(), fileName);
}

bool WriteEvaluationJson(const kivEvaluationReport& report, const std::string& fileName) {
  const std::vector<std::string>& columns = EvaluationReportColumns();
  nlohmann::ordered_json table = nlohmann::ordered_json::array();
  const auto row = [&](nlohmann::ordered_json label, const std::string& name, const kivLabelMeasures& m) {
    nlohmann::ordered_json r;
    r[columns[0]] = label;
    r[columns[1]] = name;
    const std::vector<std::string> cells = Cells(m);
    // The printed (rounded) value, so that the CSV and the JSON of one run hold the same numbers.
    for (size_t c = 0; c < cells.size(); ++c)
      r[columns[c + 2]] = cells[c] == "NA" ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(std::stod(cells[c]));
    table.push_back(r);
  };
  for (size_t k = 0; k < report.rows.size(); ++k) row(report.rows[k].label, report.names[k], report.rows[k]);
  row("mean", MeanRowName(report), report.mean);
  // Names from label files may hold bytes that are not UTF-8; they are replaced, never refused.
  return WriteText(table.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n", fileName);
}
