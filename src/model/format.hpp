#pragma once
// Log forms of records: FormatV is the plain form ({v1 v2 ...}), FormatPlusV puts each
// field's name and a colon before its value ({Subject:root ...}), FormatSharpV the literal
// form (model.RotateConf{RotateInterval:1, RotateTime:"02:00:00", ...}).
// A reference to a record prints as "&" before the form; pass the record itself here and
// add the "&" in the log format when the message logs a reference.

#include <string>

#include "model/records.hpp"

namespace model {

std::string FormatTime(const Time& t);  // plain form of a time inside the record forms

std::string FormatV(const Entry& v);
std::string FormatPlusV(const Entry& v);
std::string FormatSharpV(const Entry& v);
std::string FormatV(const QueryRequest& v);
std::string FormatPlusV(const QueryRequest& v);
std::string FormatSharpV(const QueryRequest& v);
std::string FormatV(const RotateConf& v);
std::string FormatPlusV(const RotateConf& v);
std::string FormatSharpV(const RotateConf& v);

}  // namespace model
