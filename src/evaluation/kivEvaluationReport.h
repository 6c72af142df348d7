#pragma once

#include <string>
#include <vector>

#include "evaluation/kivLabelEvaluation.h"

// vozDice's report table: one row per label, then a "mean" row, under fixed column names that
// scripts and the workflow read. Measures that are NaN are written as NA (CSV) or null (JSON).

// The columns, in their order.
const std::vector<std::string>& EvaluationReportColumns();

struct kivEvaluationReport {
  std::vector<kivLabelMeasures> rows;
  std::vector<std::string> names;  // one per row; may be empty strings
  kivLabelMeasures mean;           // its reason lists labels left out of the means
};

// Builds the table from an evaluation; names[k] names the k-th measured label.
kivEvaluationReport MakeEvaluationReport(const kivLabelEvaluation& evaluation, const std::vector<std::string>& names);

// The mean row's name: the labels it averages, and those left out where a measure is NA.
std::string MeanRowName(const kivEvaluationReport& report);

// Writes the table to fileName ("-": standard output) through a temporary file renamed over the
// file (a link's target), or straight into a device or pipe; false after one "error:" line.
bool WriteEvaluationCsv(const kivEvaluationReport& report, const std::string& fileName);
bool WriteEvaluationJson(const kivEvaluationReport& report, const std::string& fileName);
