#pragma once
// The admin command run as an operator runs it, through the shell.
#include <string>

struct AdminRun
{
    int exitCode = -1;
    std::string output; // stdout and stderr together
};

// brelo-portal admin with the words (as shell text).
AdminRun runAdmin(const std::string& words);
// Who the admin command records as its user here.
std::string unixUserName();
