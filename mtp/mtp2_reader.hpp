// Reading a moment tensor potential file into an OfficialMtpModel: MTP-4
// JSON when the first non-blank character is '{' or '[', MTP-2 text
// otherwise.
#pragma once

#include <istream>
#include <string>
#include <string_view>

#include "mtp/mtp.hpp"

namespace zentravolix {

// Fills `model` from the file at `path` or raises (ValueError in Python);
// the caller discards the model on error. With `source`, the bytes the
// reader read are moved into it: parse_official_mtp_model builds the same
// model from them, without the file.
void load_official_mtp_model(OfficialMtpModel& model, const std::string& path, std::string* source = nullptr);

// The same from bytes read earlier; `path` only names the potential in
// error messages.
void parse_official_mtp_model(OfficialMtpModel& model, std::string_view bytes, const std::string& path);

// The MTP-2 text grammar from the start of `in`; errors are
// "invalid MTP-2 potential '" + path + "': " + detail.
void read_mtp2_potential(std::istream& in, const std::string& path, OfficialMtpModel& model);

}  // namespace zentravolix
