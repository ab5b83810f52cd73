// Load client for vigild: N threads, each with its own UDP RPC client to the
// local status monitor, call one procedure for a fixed time and count the
// answers. Prints "<procedure> <clients> <calls> <seconds> <calls/s>".
//   vigild_bench_client null|stat|monunmon CLIENTS SECONDS
//   vigild_bench_client fill FIRST COUNT
// In monunmon mode every SM_MON and every SM_UNMON counts as one call. fill
// monitors COUNT more hosts (10.8.0.1 on, starting at number FIRST) and
// prints nothing; they stay monitored for the calls measured after it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <rpc/rpc.h>

#include "nsm.h"

namespace
{

std::atomic<long> total_calls;
std::atomic<long> failures;

// One client's loop: calls until the deadline, counting complete answers.
void run_client(const std::string &mode, int index, std::chrono::steady_clock::time_point deadline)
{
    CLIENT *clnt = clnt_create("127.0.0.1", SM_PROG, SM_VERS, "udp");
    if (!clnt) {
        clnt_pcreateerror("clnt_create");
        failures++;
        return;
    }
    struct timeval tv = {5, 0};
    clnt_control(clnt, CLSET_TIMEOUT, reinterpret_cast<char *>(&tv));
    struct timeval retry = {1, 0};
    clnt_control(clnt, CLSET_RETRY_TIMEOUT, reinterpret_cast<char *>(&retry));
    char host[32];
    snprintf(host, sizeof host, "10.9.%d.%d", index / 250, index % 250 + 1);
    char local[] = "localhost";
    char loopback[] = "127.0.0.1";
    auto xvoid = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
    long calls = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        enum clnt_stat st;
        if (mode == "null") {
            st = clnt_call(clnt, SM_NULL, xvoid, nullptr, xvoid, nullptr, tv);
        } else if (mode == "stat") {
            sm_name arg{local};
            sm_stat_res res;
            st = clnt_call(clnt, SM_STAT, xdr_proc(xdr_sm_name), reinterpret_cast<char *>(&arg),
                           xdr_proc(xdr_sm_stat_res), reinterpret_cast<char *>(&res), tv);
        } else {
            mon arg;
            memset(&arg, 0, sizeof arg);
            arg.mon_id.mon_name = host;
            arg.mon_id.my_id = {loopback, NLM_PROG, 1, 16};
            sm_stat_res res;
            st = clnt_call(clnt, SM_MON, xdr_proc(xdr_mon), reinterpret_cast<char *>(&arg), xdr_proc(xdr_sm_stat_res),
                           reinterpret_cast<char *>(&res), tv);
            if (st == RPC_SUCCESS && res.res_stat != STAT_SUCC)
                failures++;
            if (st == RPC_SUCCESS) {
                calls++;
                sm_stat out;
                st = clnt_call(clnt, SM_UNMON, xdr_proc(xdr_mon_id), reinterpret_cast<char *>(&arg.mon_id),
                               xdr_proc(xdr_sm_stat), reinterpret_cast<char *>(&out), tv);
            }
        }
        if (st != RPC_SUCCESS) {
            failures++;
            continue;
        }
        calls++;
    }
    total_calls += calls;
    clnt_destroy(clnt);
}

// Monitors hosts first..first+count-1 of the 10.8.0.0 range from one client.
int fill(int first, int count)
{
    CLIENT *clnt = clnt_create("127.0.0.1", SM_PROG, SM_VERS, "udp");
    if (!clnt) {
        clnt_pcreateerror("clnt_create");
        return 1;
    }
    struct timeval tv = {5, 0};
    char loopback[] = "127.0.0.1";
    for (int i = first; i < first + count; i++) {
        char host[32];
        snprintf(host, sizeof host, "10.8.%d.%d", i / 250, i % 250 + 1);
        mon arg;
        memset(&arg, 0, sizeof arg);
        arg.mon_id.mon_name = host;
        arg.mon_id.my_id = {loopback, NLM_PROG, 1, 16};
        sm_stat_res res;
        if (clnt_call(clnt, SM_MON, xdr_proc(xdr_mon), reinterpret_cast<char *>(&arg), xdr_proc(xdr_sm_stat_res),
                      reinterpret_cast<char *>(&res), tv) != RPC_SUCCESS ||
            res.res_stat != STAT_SUCC) {
            fprintf(stderr, "SM_MON of %s failed\n", host);
            clnt_destroy(clnt);
            return 1;
        }
    }
    clnt_destroy(clnt);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "fill") == 0)
        return fill(atoi(argv[2]), atoi(argv[3]));
    if (argc != 4) {
        fprintf(stderr, "usage: %s null|stat|monunmon CLIENTS SECONDS | fill FIRST COUNT\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    int clients = atoi(argv[2]);
    double seconds = atof(argv[3]);
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++)
        threads.emplace_back(run_client, mode, i, deadline);
    for (auto &t : threads)
        t.join();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%s %d %ld %.3f %.1f\n", mode.c_str(), clients, total_calls.load(), elapsed, total_calls.load() / elapsed);
    if (failures)
        fprintf(stderr, "%ld failed calls\n", failures.load());
    return failures ? 1 : 0;
}
