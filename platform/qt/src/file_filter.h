#pragma once
// The file-open dialog's filter list: "description|pattern|..." pairs as Qt name filters.
#include <QStringList>
#include <string>

namespace varn::ui::qt {

// One name filter per pair, "description (patterns)"; a pattern ending in ".*" also matches
// names without a dot, as it did where the filter lists come from ("x509*.*" matches
// "x509up_u1000"). Show them with QFileDialog::HideNameFilterDetails so that the description
// reads as written. Pairs without a pattern are dropped.
QStringList name_filters(const std::string &filter);

}  // namespace varn::ui::qt
