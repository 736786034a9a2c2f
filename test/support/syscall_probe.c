// A static program that a test runs inside a sandbox to see which system calls the sandbox's
// filter lets through. Built with `gcc -static`, so it needs nothing from the sandbox's root.
//
//   syscall-probe CASE...
//
// Each case runs in a child of its own (a call that succeeds, unshare for one, changes nothing
// for the next case) and prints one line on standard output:
//   "<case>: ok[ <detail>]"   the call succeeded (or, for the workload cases, the whole road worked)
//   "<case>: errno <n>"       the call failed with errno n
//   "<case>: failed <why>"    a workload case went wrong elsewhere than in the call tested
//   "<case>: signal <n>"      the child died of signal n
//   "<case>: unavailable"     the kernel takes no x86 (32-bit) calls from this program
// Cases that take a value are written "<case>=<value>" and printed under that whole name.
// Every call is made with syscall(2) or a raw trap, so no C library wrapper hides or replaces it.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/io_uring.h>
#include <linux/keyctl.h>
#include <linux/perf_event.h>
#include <linux/sched.h>
#include <linux/if_ether.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/timex.h>
#include <time.h>
#include <pthread.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef AF_VSOCK
#define AF_VSOCK 40
#endif
// Calls newer than some C library headers.
#ifndef SYS_memfd_secret
#define SYS_memfd_secret 447
#endif
#ifndef SYS_process_mrelease
#define SYS_process_mrelease 448
#endif
#ifndef SYS_cachestat
#define SYS_cachestat 451
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#define UFFD_USER_MODE_ONLY_FLAG 1

static const char* g_self = "/proc/self/exe";

// The result of one raw call: its return value, or -errno.
static long Raw(long ret) { return ret < 0 ? -errno : ret; }

static int Report(const char* name, long ret, const char* detail) {
  if (ret < 0) {
    printf("%s: errno %ld\n", name, -ret);
  } else if (detail != NULL && detail[0] != '\0') {
    printf("%s: ok %s\n", name, detail);
  } else {
    printf("%s: ok\n", name);
  }
  return 0;
}

static int Failed(const char* name, const char* why) {
  printf("%s: failed %s (errno %d)\n", name, why, errno);
  return 1;
}

// A system call through the x86 (32-bit) entry, from this 64-bit program: the kernel and the
// filter see the x86 architecture and its call numbers. Returns the kernel's answer (-errno).
static long Int80(long nr, long a, long b, long c) {
  long ret;
  __asm__ volatile("int $0x80"
                   : "=a"(ret)
                   : "a"(nr), "b"(a), "c"(b), "d"(c)
                   : "r8", "r9", "r10", "r11", "memory");
  return ret;
}

// Whether this kernel takes x86 calls from a 64-bit program at all: some (a kernel without IA32
// emulation, or one that turned it off) answer the trap with SIGSEGV.
static sigjmp_buf g_trap_jump;
static void OnTrapFault(int sig) { siglongjmp(g_trap_jump, sig); }
static int X86EntryWorks(void) {
  struct sigaction sa = {.sa_handler = OnTrapFault};
  sigaction(SIGSEGV, &sa, NULL);
  if (sigsetjmp(g_trap_jump, 1) != 0) return 0;
  return Int80(20 /* getpid */, 0, 0, 0) == getpid();
}

// Memory the x86 entry can address (below 4 GiB: the program is linked at a fixed address).
static uint32_t g_socketcall_args[3];

// Reaps a child made by a call under test; the child only ever _exits.
static void Reap(long pid) {
  if (pid > 0) waitpid((pid_t)pid, NULL, __WALL);
}

static void* Worker(void* arg) {
  int* counter = arg;
  static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  for (int i = 0; i < 10000; ++i) {
    pthread_mutex_lock(&mu);
    ++*counter;
    pthread_mutex_unlock(&mu);
  }
  return NULL;
}

static int Threads(const char* name) {
  pthread_t t[4];
  int counter = 0;
  for (int i = 0; i < 4; ++i) {
    int err = pthread_create(&t[i], NULL, Worker, &counter);
    if (err != 0) {
      errno = err;
      return Failed(name, "pthread_create");
    }
  }
  for (int i = 0; i < 4; ++i) pthread_join(t[i], NULL);
  if (counter != 40000) return Failed(name, "lost increments");
  return Report(name, 0, NULL);
}

// Forks and execs this program `depth` times over, each level waiting for the next.
static int Chain(int depth) {
  if (depth == 0) return 0;
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    char arg[16];
    snprintf(arg, sizeof arg, "%d", depth - 1);
    char* argv[] = {(char*)"syscall-probe", (char*)"--chain", arg, NULL};
    execv(g_self, argv);
    _exit(127);
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return 1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}

static int TcpLoopback(const char* name) {
  int srv = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (srv < 0) return Failed(name, "socket");
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t len = sizeof a;
  if (bind(srv, (struct sockaddr*)&a, sizeof a) != 0) return Failed(name, "bind");
  if (listen(srv, 1) != 0) return Failed(name, "listen");
  if (getsockname(srv, (struct sockaddr*)&a, &len) != 0) return Failed(name, "getsockname");
  int cli = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (cli < 0) return Failed(name, "client socket");
  if (connect(cli, (struct sockaddr*)&a, sizeof a) != 0) return Failed(name, "connect");
  int acc = accept4(srv, NULL, NULL, SOCK_CLOEXEC);
  if (acc < 0) return Failed(name, "accept");
  if (write(cli, "ping", 4) != 4) return Failed(name, "write");
  char buf[8] = {0};
  if (read(acc, buf, sizeof buf) != 4 || memcmp(buf, "ping", 4) != 0) return Failed(name, "read");
  return Report(name, 0, NULL);
}

static int TracedChild(const char* name) {
  pid_t pid = fork();
  if (pid < 0) return Failed(name, "fork");
  if (pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) != 0) _exit(1);
    raise(SIGSTOP);
    _exit(3);
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st)) return Failed(name, "child did not stop");
  long cont = Raw(ptrace(PTRACE_CONT, pid, NULL, NULL));
  if (cont < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
    return Report(name, cont, NULL);
  }
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 3) {
    return Failed(name, "child did not exit with 3");
  }
  return Report(name, 0, NULL);
}

static volatile sig_atomic_t g_signalled;
static void OnSignal(int sig) { g_signalled = sig; }

static int TimerAndEpoll(const char* name) {
  int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (tfd < 0) return Failed(name, "timerfd_create");
  struct itimerspec its = {.it_value = {.tv_nsec = 1000000}};
  if (timerfd_settime(tfd, 0, &its, NULL) != 0) return Failed(name, "timerfd_settime");
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return Failed(name, "epoll_create1");
  struct epoll_event ev = {.events = EPOLLIN};
  if (epoll_ctl(ep, EPOLL_CTL_ADD, tfd, &ev) != 0) return Failed(name, "epoll_ctl");
  if (epoll_wait(ep, &ev, 1, 60000) != 1) return Failed(name, "epoll_wait");
  return Report(name, 0, NULL);
}

// The C library's named semaphores and shared memory (both files in /dev/shm), shared by a
// parent and its child.
static int SemOpen(const char* name) {
  sem_unlink("/probe-sem");
  sem_t* sem = sem_open("/probe-sem", O_CREAT | O_EXCL, 0600, 0);
  if (sem == SEM_FAILED) return Report(name, -errno, NULL);
  pid_t pid = fork();
  if (pid < 0) return Failed(name, "fork");
  if (pid == 0) _exit(sem_post(sem) == 0 ? 0 : 1);
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 30;
  int waited = sem_timedwait(sem, &until);
  waitpid(pid, NULL, 0);
  sem_unlink("/probe-sem");
  if (waited != 0) return Failed(name, "sem_timedwait");
  return Report(name, 0, NULL);
}

static int ShmOpen(const char* name) {
  shm_unlink("/probe-shm");
  int fd = shm_open("/probe-shm", O_CREAT | O_EXCL | O_RDWR, 0600);
  if (fd < 0) return Report(name, -errno, NULL);
  if (ftruncate(fd, 4096) != 0) return Failed(name, "ftruncate");
  char* mem = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mem == MAP_FAILED) return Failed(name, "mmap");
  struct stat st;
  if (stat("/dev/shm/probe-shm", &st) != 0) return Failed(name, "the object is not in /dev/shm");
  pid_t pid = fork();
  if (pid < 0) return Failed(name, "fork");
  if (pid == 0) {
    strcpy(mem, "from the child");
    _exit(0);
  }
  waitpid(pid, NULL, 0);
  shm_unlink("/probe-shm");
  if (strcmp(mem, "from the child") != 0) return Failed(name, "the child's write is not seen");
  return Report(name, 0, NULL);
}

static int MessageQueue(const char* name) {
  mq_unlink("/probe-mq");
  struct mq_attr attr = {.mq_maxmsg = 4, .mq_msgsize = 64};
  mqd_t q = mq_open("/probe-mq", O_CREAT | O_EXCL | O_RDWR, 0600, &attr);
  if (q == (mqd_t)-1) return Report(name, -errno, NULL);
  struct stat st;
  int listed = stat("/dev/mqueue/probe-mq", &st);
  char buf[64] = {0};
  unsigned prio = 0;
  int sent = mq_send(q, "queued", 6, 3);
  ssize_t got = sent == 0 ? mq_receive(q, buf, sizeof buf, &prio) : -1;
  mq_unlink("/probe-mq");
  if (sent != 0) return Failed(name, "mq_send");
  if (got != 6 || memcmp(buf, "queued", 6) != 0 || prio != 3) return Failed(name, "mq_receive");
  if (listed != 0) return Failed(name, "the queue is not in /dev/mqueue");
  return Report(name, 0, NULL);
}

// A pool of worker processes as a multiprocessing pool makes it: tasks handed out from shared
// memory under a named semaphore (the lock of such a pool), results written back there.
enum { kPoolWorkers = 4, kPoolTasks = 64 };
struct PoolShared {
  int next;
  long results[kPoolTasks];
};
static int ProcessPool(const char* name) {
  sem_unlink("/probe-pool-lock");
  shm_unlink("/probe-pool");
  sem_t* lock = sem_open("/probe-pool-lock", O_CREAT | O_EXCL, 0600, 1);
  if (lock == SEM_FAILED) return Report(name, -errno, NULL);
  int fd = shm_open("/probe-pool", O_CREAT | O_EXCL | O_RDWR, 0600);
  if (fd < 0) return Report(name, -errno, NULL);
  if (ftruncate(fd, sizeof(struct PoolShared)) != 0) return Failed(name, "ftruncate");
  struct PoolShared* sh = mmap(NULL, sizeof *sh, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (sh == MAP_FAILED) return Failed(name, "mmap");
  pid_t workers[kPoolWorkers];
  for (int w = 0; w < kPoolWorkers; ++w) {
    workers[w] = fork();
    if (workers[w] < 0) return Failed(name, "fork");
    if (workers[w] == 0) {
      for (;;) {
        if (sem_wait(lock) != 0) _exit(1);
        int task = sh->next++;
        sem_post(lock);
        if (task >= kPoolTasks) _exit(0);
        sh->results[task] = (long)task * task;
      }
    }
  }
  int bad = 0;
  for (int w = 0; w < kPoolWorkers; ++w) {
    int st = 0;
    if (waitpid(workers[w], &st, 0) != workers[w] || !WIFEXITED(st) || WEXITSTATUS(st) != 0) ++bad;
  }
  sem_unlink("/probe-pool-lock");
  shm_unlink("/probe-pool");
  if (bad != 0) return Failed(name, "a worker failed");
  for (int t = 0; t < kPoolTasks; ++t) {
    if (sh->results[t] != (long)t * t) return Failed(name, "a result is missing");
  }
  return Report(name, 0, NULL);
}

static int Chown(const char* name) {
  const char* path = "/tmp/probe-chown";
  unlink(path);
  int fd = open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return Failed(name, "create");
  close(fd);
  long ret = Raw(syscall(SYS_chown, path, 1234, 1235));
  struct stat st;
  if (ret == 0 && (stat(path, &st) != 0 || st.st_uid != 1234 || st.st_gid != 1235)) {
    return Failed(name, "the owner did not change");
  }
  return Report(name, ret, NULL);
}

// Changes to another user, then opens a file of root's that only its owner may read: "ok" when
// the change worked and the file is then refused.
static int SetresuidDrop(const char* name) {
  const char* path = "/tmp/probe-secret";
  unlink(path);
  int fd = open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return Failed(name, "create");
  close(fd);
  if (syscall(SYS_setgroups, 0, NULL) != 0) return Report(name, -errno, "setgroups");
  if (syscall(SYS_setresgid, 1234, 1234, 1234) != 0) return Report(name, -errno, "setresgid");
  if (syscall(SYS_setresuid, 1234, 1234, 1234) != 0) return Report(name, -errno, "setresuid");
  uid_t r, e, s;
  if (getresuid(&r, &e, &s) != 0 || r != 1234 || e != 1234 || s != 1234) {
    return Failed(name, "the user did not change");
  }
  fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) return Failed(name, "the other user's file still opens");
  if (errno != EACCES) return Failed(name, "open");
  return Report(name, 0, NULL);
}

static int Chroot(const char* name) {
  mkdir("/tmp/probe-jail", 0755);
  int fd = open("/tmp/probe-jail/inside", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return Failed(name, "create");
  close(fd);
  long ret = Raw(syscall(SYS_chroot, "/tmp/probe-jail"));
  if (ret != 0) return Report(name, ret, NULL);
  if (chdir("/") != 0 || access("/inside", F_OK) != 0) return Failed(name, "the new root is not /tmp/probe-jail");
  return Report(name, 0, NULL);
}

// An ICMP echo over an ICMP socket (which needs no capability where the namespace's
// ping_group_range admits the caller's group): "ok" when the reply came.
static int IcmpEcho(const char* name, const char* addr) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return Report(name, -errno, NULL);
  struct sockaddr_in to = {.sin_family = AF_INET};
  if (inet_pton(AF_INET, addr, &to.sin_addr) != 1) return Failed(name, "address");
  for (int attempt = 0; attempt < 10; ++attempt) {
    struct icmphdr req = {.type = ICMP_ECHO, .un.echo.sequence = htons(attempt + 1)};
    if (sendto(fd, &req, sizeof req, 0, (struct sockaddr*)&to, sizeof to) < 0) {
      return Report(name, -errno, NULL);
    }
    struct pollfd p = {.fd = fd, .events = POLLIN};
    if (poll(&p, 1, 3000) == 1) {
      struct icmphdr reply;
      if (recv(fd, &reply, sizeof reply, 0) >= (ssize_t)sizeof reply && reply.type == ICMP_ECHOREPLY) {
        return Report(name, 0, NULL);
      }
    }
  }
  errno = 0;
  return Failed(name, "no echo reply");
}

// Makes a block device node (loop0): "errno <n>" is the open's answer once the node is made.
static int MknodBlockDevice(const char* name) {
  const char* path = "/tmp/probe-blk";
  unlink(path);
  if (mknod(path, S_IFBLK | 0600, makedev(7, 0)) != 0) return Failed(name, "mknod");
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  return Report(name, fd < 0 ? -errno : 0, NULL);
}

// Fills /dev/shm with `mib` MiB: "ok <n>" when all was written, else "errno <n>" (the child may
// also be killed, for memory).
static int ShmFill(const char* name, long mib) {
  int fd = open("/dev/shm/probe-fill", O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return Failed(name, "create");
  static char chunk[1 << 20];
  memset(chunk, 'x', sizeof chunk);
  for (long i = 0; i < mib; ++i) {
    size_t done = 0;
    while (done < sizeof chunk) {
      ssize_t n = write(fd, chunk + done, sizeof chunk - done);
      if (n < 0) {
        printf("%s: errno %d after %ld MiB\n", name, errno, i);
        return 0;
      }
      done += (size_t)n;
    }
  }
  return Report(name, 0, NULL);
}

static int RunCase(const char* name) {
  const char* eq = strchr(name, '=');
  const char* value = eq != NULL ? eq + 1 : "";
  char key[64];
  snprintf(key, sizeof key, "%.*s", eq != NULL ? (int)(eq - name) : (int)strlen(name), name);

  // The workload's own roads: each must work.
  if (strcmp(key, "threads") == 0) return Threads(name);
  if (strcmp(key, "fork-exec") == 0) {
    int rc = Chain(3);
    if (rc != 0) {
      errno = 0;
      return Failed(name, "a level of the chain failed");
    }
    return Report(name, 0, NULL);
  }
  if (strcmp(key, "tcp-loopback") == 0) return TcpLoopback(name);
  if (strcmp(key, "ptrace-child") == 0) return TracedChild(name);
  if (strcmp(key, "signal") == 0) {
    struct sigaction sa = {.sa_handler = OnSignal};
    if (sigaction(SIGUSR1, &sa, NULL) != 0) return Failed(name, "sigaction");
    raise(SIGUSR1);
    if (g_signalled != SIGUSR1) return Failed(name, "handler did not run");
    return Report(name, 0, NULL);
  }
  if (strcmp(key, "timer-epoll") == 0) return TimerAndEpoll(name);
  if (strcmp(key, "socketpair") == 0) {
    int sv[2];
    return Report(name, Raw(syscall(SYS_socketpair, AF_UNIX, SOCK_STREAM, 0, sv)), NULL);
  }
  if (strcmp(key, "personality-query") == 0) {
    return Report(name, Raw(syscall(SYS_personality, 0xffffffffUL)), NULL);
  }
  if (strcmp(key, "prctl") == 0) return Report(name, Raw(syscall(SYS_prctl, PR_SET_NAME, "probe")), NULL);

  // What a program expects of a Linux container.
  if (strcmp(key, "sem-open") == 0) return SemOpen(name);
  if (strcmp(key, "shm-open") == 0) return ShmOpen(name);
  if (strcmp(key, "mqueue") == 0) return MessageQueue(name);
  if (strcmp(key, "process-pool") == 0) return ProcessPool(name);
  if (strcmp(key, "chown") == 0) return Chown(name);
  if (strcmp(key, "setresuid-drop") == 0) return SetresuidDrop(name);
  if (strcmp(key, "chroot") == 0) return Chroot(name);
  if (strcmp(key, "icmp-echo") == 0) return IcmpEcho(name, value);
  if (strcmp(key, "raw-socket") == 0) {
    return Report(name, Raw(syscall(SYS_socket, AF_INET, SOCK_RAW, IPPROTO_ICMP)), NULL);
  }
  if (strcmp(key, "packet-socket") == 0) {
    return Report(name, Raw(syscall(SYS_socket, AF_PACKET, SOCK_RAW, htons(ETH_P_ALL))), NULL);
  }
  if (strcmp(key, "mknod-blockdev") == 0) return MknodBlockDevice(name);
  if (strcmp(key, "shm-fill") == 0) return ShmFill(name, strtol(value, NULL, 10));

  // The clock discipline: read (modes 0), and a change that would set what is there already.
  if (strcmp(key, "adjtimex-read") == 0) {
    struct timex tx = {.modes = 0};
    return Report(name, Raw(syscall(SYS_adjtimex, &tx)), NULL);
  }
  if (strcmp(key, "adjtimex-set") == 0) {
    struct timex tx = {.modes = 0};
    if (syscall(SYS_adjtimex, &tx) < 0) return Report(name, -errno, "read");
    tx.modes = ADJ_MAXERROR;
    return Report(name, Raw(syscall(SYS_adjtimex, &tx)), NULL);
  }
  if (strcmp(key, "clock_adjtime-read") == 0) {
    struct timex tx = {.modes = 0};
    return Report(name, Raw(syscall(SYS_clock_adjtime, CLOCK_REALTIME, &tx)), NULL);
  }
  if (strcmp(key, "clock_adjtime-set") == 0) {
    struct timex tx = {.modes = 0};
    if (syscall(SYS_clock_adjtime, CLOCK_REALTIME, &tx) < 0) return Report(name, -errno, "read");
    tx.modes = ADJ_MAXERROR;
    return Report(name, Raw(syscall(SYS_clock_adjtime, CLOCK_REALTIME, &tx)), NULL);
  }
  if (strcmp(key, "open_by_handle_at") == 0) {
    struct {
      unsigned int bytes;
      int type;
      unsigned char f[128];
    } h = {.bytes = 8, .type = 1};
    int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return Report(name, Raw(syscall(SYS_open_by_handle_at, dir, &h, O_RDONLY)), NULL);
  }
  if (strcmp(key, "modify_ldt") == 0) {
    char ldt[64];
    return Report(name, Raw(syscall(SYS_modify_ldt, 0, ldt, sizeof ldt)), NULL);
  }
  if (strcmp(key, "memfd_secret") == 0) return Report(name, Raw(syscall(SYS_memfd_secret, 0)), NULL);
  if (strcmp(key, "process_mrelease") == 0) {
    // A process that is not exiting: the kernel answers EINVAL once the filter let the call by.
    int pidfd = (int)syscall(SYS_pidfd_open, getpid(), 0);
    if (pidfd < 0) return Failed(name, "pidfd_open");
    return Report(name, Raw(syscall(SYS_process_mrelease, pidfd, 0)), NULL);
  }
  if (strcmp(key, "cachestat") == 0) {
    struct {
      uint64_t off, len;
    } range = {0, 0};
    uint64_t stat[5];
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    return Report(name, Raw(syscall(SYS_cachestat, fd, &range, stat, 0)), NULL);
  }

  // The kernel's keyrings.
  if (strcmp(key, "keyctl-user-keyring") == 0) {
    return Report(name, Raw(syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 0)), NULL);
  }
  if (strcmp(key, "keyctl-read") == 0) {
    // The key is read through possession: the user keyring linked into the session keyring.
    syscall(SYS_keyctl, KEYCTL_LINK, KEY_SPEC_USER_KEYRING, KEY_SPEC_SESSION_KEYRING);
    char buf[256] = {0};
    long ret = Raw(syscall(SYS_keyctl, KEYCTL_READ, strtol(value, NULL, 10), buf, sizeof buf - 1));
    return Report(name, ret, buf);
  }
  if (strcmp(key, "keyctl-search") == 0) {
    return Report(name, Raw(syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_USER_KEYRING, "user", value, 0)),
                  NULL);
  }
  if (strcmp(key, "keyctl-join") == 0) {
    return Report(name, Raw(syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, value)), NULL);
  }
  if (strcmp(key, "add_key") == 0) {
    return Report(name, Raw(syscall(SYS_add_key, "user", "corvalod-probe", "x", 1, KEY_SPEC_PROCESS_KEYRING)),
                  NULL);
  }
  if (strcmp(key, "request_key") == 0) {
    return Report(name, Raw(syscall(SYS_request_key, "user", "corvalod-probe-none", NULL, 0)), NULL);
  }

  // New namespaces.
  if (strcmp(key, "unshare-user") == 0) return Report(name, Raw(syscall(SYS_unshare, CLONE_NEWUSER)), NULL);
  if (strcmp(key, "clone-newuser") == 0) {
    long pid = Raw(syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0));
    if (pid == 0) _exit(0);
    Reap(pid);
    return Report(name, pid, NULL);
  }
  if (strcmp(key, "clone3") == 0) {
    struct clone_args args = {.exit_signal = SIGCHLD};
    long pid = Raw(syscall(SYS_clone3, &args, sizeof args));
    if (pid == 0) _exit(0);
    Reap(pid);
    return Report(name, pid, NULL);
  }
  if (strcmp(key, "setns") == 0) {
    int fd = open("/proc/self/ns/uts", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Failed(name, "open /proc/self/ns/uts");
    return Report(name, Raw(syscall(SYS_setns, fd, CLONE_NEWUTS)), NULL);
  }

  // Kernel surface.
  if (strcmp(key, "userfaultfd") == 0) {
    return Report(name, Raw(syscall(SYS_userfaultfd, O_CLOEXEC | UFFD_USER_MODE_ONLY_FLAG)), NULL);
  }
  if (strcmp(key, "perf_event_open") == 0) {
    struct perf_event_attr attr = {.type = PERF_TYPE_SOFTWARE,
                                   .size = sizeof attr,
                                   .config = PERF_COUNT_SW_TASK_CLOCK,
                                   .exclude_kernel = 1,
                                   .exclude_hv = 1};
    return Report(name, Raw(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0)), NULL);
  }
  if (strcmp(key, "io_uring_setup") == 0) {
    struct io_uring_params p;
    memset(&p, 0, sizeof p);
    return Report(name, Raw(syscall(SYS_io_uring_setup, 4, &p)), NULL);
  }
  if (strcmp(key, "bpf") == 0) {
    union bpf_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.map_type = BPF_MAP_TYPE_ARRAY;
    attr.key_size = 4;
    attr.value_size = 4;
    attr.max_entries = 1;
    return Report(name, Raw(syscall(SYS_bpf, BPF_MAP_CREATE, &attr, sizeof attr)), NULL);
  }
  if (strcmp(key, "mount") == 0) {
    return Report(name, Raw(syscall(SYS_mount, "none", "/tmp", "tmpfs", 0, NULL)), NULL);
  }
  if (strcmp(key, "name_to_handle_at") == 0) {
    struct {
      unsigned int bytes;
      int type;
      unsigned char f[128];
    } h = {.bytes = 128};
    int mount_id = 0;
    return Report(name, Raw(syscall(SYS_name_to_handle_at, AT_FDCWD, "/", &h, &mount_id, 0)), NULL);
  }
  if (strcmp(key, "personality-norandom") == 0) {
    return Report(name, Raw(syscall(SYS_personality, 0x0040000UL)), NULL);
  }

  // vsock, by every road to the socket call.
  if (strcmp(key, "vsock") == 0) return Report(name, Raw(syscall(SYS_socket, AF_VSOCK, SOCK_STREAM, 0)), NULL);
  if (strcmp(key, "vsock-high-bits") == 0) {
    // The kernel reads the family as an int: the high half is dropped, AF_VSOCK is left.
    return Report(name, Raw(syscall(SYS_socket, (1UL << 32) | AF_VSOCK, SOCK_STREAM, 0)), NULL);
  }
  if (strncmp(key, "vsock-x86", 9) == 0 && !X86EntryWorks()) {
    printf("%s: unavailable\n", name);
    return 0;
  }
  if (strcmp(key, "vsock-x86") == 0) return Report(name, Int80(359, AF_VSOCK, SOCK_STREAM, 0), NULL);
  if (strcmp(key, "vsock-x86-socketcall") == 0) {
    if ((uintptr_t)g_socketcall_args > 0xffffffffUL) return Failed(name, "argument block above 4 GiB");
    g_socketcall_args[0] = AF_VSOCK;
    g_socketcall_args[1] = SOCK_STREAM;
    g_socketcall_args[2] = 0;
    return Report(name, Int80(102, 1 /* SYS_SOCKET */, (long)(uintptr_t)g_socketcall_args, 0), NULL);
  }

  printf("%s: failed unknown case\n", name);
  return 2;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--chain") == 0) return Chain(atoi(argv[2]));
  if (argc < 2) {
    fprintf(stderr, "usage: syscall-probe CASE...\n");
    return 2;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  for (int i = 1; i < argc; ++i) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
      perror("fork");
      return 1;
    }
    if (pid == 0) {
      RunCase(argv[i]);
      fflush(stdout);
      _exit(0);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(st)) printf("%s: signal %d\n", argv[i], WTERMSIG(st));
  }
  return 0;
}
