#pragma once
// The job keeper's own program (see platform/processes/process.hpp for what
// a job is): the small executable each job's warden and keeper run, linked
// with nothing but what they need.

namespace velmora::platform {

// The program's whole life; returns an exit code only when it was not
// started as an owner starts it.
int run_job_keeper_program(int argc, char** argv);

}  // namespace velmora::platform
