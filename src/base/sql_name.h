#pragma once

#include <string_view>

namespace cvb {

// Whether `name` is a table name that may stand in a statement, quoted with
// backticks: 1 to 64 characters (MySQL's limit), ASCII letters, digits and
// underscores, not beginning with a digit.  Nothing else (no database
// prefix, no quote or backtick, no blank) can then change the statement.
bool IsPlainTableName(std::string_view name);

}  // namespace cvb
