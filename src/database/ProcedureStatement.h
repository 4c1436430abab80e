// A statement text of the system ("pr_get_services 3", "EXEC pr_get_accounttype 7",
// "pr_activate_configuration 4, 'true'") split into a procedure name and its arguments. The text
// never reaches SQL: the name picks a C++ function and the arguments become bound values.
#pragma once

#include <string>
#include <vector>

struct CProcedureArgument
{
    bool quoted = false;
    std::string text;
};

struct CProcedureStatement
{
    std::string name; // without "EXEC" and "dbo."
    std::vector<CProcedureArgument> arguments;

    // False when the text is not a procedure call. A quoted argument that is the last one runs
    // to the statement's last quote, so a document holding quotes arrives whole; earlier quoted
    // arguments end at the next quote.
    bool Parse(const std::string& statement);
};
