#pragma once
// Subcommands of qorauditctl. Each gets the arguments after its own name and returns the
// process exit status (0 success, 1 failure, 2 usage error).

namespace qorauditctl {

int RunInitDb(int argc, char** argv);  // initdb.cpp
int RunWrite(int argc, char** argv);   // write.cpp
int RunQuery(int argc, char** argv);   // query.cpp

}  // namespace qorauditctl
