// The job keeper's program: see platform/job_keeper/job_keeper_program.hpp.

#include "platform/job_keeper/job_keeper_program.hpp"

int main(int argc, char** argv) { return velmora::platform::run_job_keeper_program(argc, argv); }
