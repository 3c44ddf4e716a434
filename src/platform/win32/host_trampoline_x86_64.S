// The host-call trampoline and the threads' start for 64-bit Windows (x64),
// copied at run time into a page outside the library's image
// (platform/host_trampoline.cpp). Both refer to nothing outside themselves.
#if defined(__x86_64__) && defined(_WIN32)

// int vem_host_trampoline(proc, const DATA_INFO* record, Cell* cell)
// The record is copied to the stack and passed by address, as x64 passes a
// 64-byte argument by value, and the host called. On its return the call is
// taken off the cell's word by compare-and-swap, unless the word's top bit
// says the end has let go of the calls in the host: then ExitThread(0),
// whose address the cell holds beside the word. Its unwind information
// (the .seh directives below) is copied with it into the system's function
// table, so that the host's exceptions pass through.
    .text
    .p2align 4
    .globl vem_host_trampoline
    .def vem_host_trampoline; .scl 2; .type 32; .endef
vem_host_trampoline:
    .seh_proc vem_host_trampoline
    pushq   %rbx
    .seh_pushreg %rbx
    pushq   %rsi
    .seh_pushreg %rsi
    subq    $104, %rsp              // shadow space, the record, alignment
    .seh_stackalloc 104
    .seh_endprologue
    movq    %r8, %rbx               // the cell
    movq    %rcx, %rax              // proc
    movups  0(%rdx), %xmm0
    movups  16(%rdx), %xmm1
    movups  32(%rdx), %xmm2
    movups  48(%rdx), %xmm3
    movups  %xmm0, 32(%rsp)
    movups  %xmm1, 48(%rsp)
    movups  %xmm2, 64(%rsp)
    movups  %xmm3, 80(%rsp)
    leaq    32(%rsp), %rcx          // the copy
    call    *%rax
    movl    %eax, %esi              // the host's result
1:  movl    (%rbx), %eax            // the word
    testl   $0x80000000, %eax
    jnz     2f                      // let go
    leal    -1(%rax), %edx
    lock cmpxchgl %edx, (%rbx)
    jnz     1b
    movl    %esi, %eax
    addq    $104, %rsp
    popq    %rsi
    popq    %rbx
    ret
2:  xorl    %ecx, %ecx
    call    *8(%rbx)                // ExitThread
    jmp     .                       // never reached
    .globl vem_host_trampoline_end
vem_host_trampoline_end:
    .seh_endproc

// DWORD WINAPI vem_thread_start(ThreadTicket* ticket), a library thread's
// first instructions (win32/thread_start.h): the ticket's state from 0 to 1
// by compare-and-swap and on to ticket->entry(ticket) with the stack as it
// came; or, where the end has marked it 2 (the thread had not begun and the
// library has gone), the ticket freed and ExitThread(0), all through the
// ticket's own addresses. No unwind information: it either jumps on or
// never returns.
    .p2align 4
    .globl vem_thread_start
    .def vem_thread_start; .scl 2; .type 32; .endef
vem_thread_start:
    movl    $1, %edx
    xorl    %eax, %eax
    lock cmpxchgl %edx, (%rcx)
    jnz     1f
    jmpq    *8(%rcx)                // entry
1:  subq    $40, %rsp               // shadow space, alignment
    movq    %rcx, %r8               // the ticket, to free
    movq    32(%rcx), %rbx          // ExitThread (it never returns: rbx is free)
    movq    24(%rcx), %rax          // HeapFree
    movq    16(%rcx), %rcx          // the process heap
    xorl    %edx, %edx
    call    *%rax
    xorl    %ecx, %ecx
    call    *%rbx
    jmp     .                       // never reached
    .globl vem_thread_start_end
vem_thread_start_end:

#endif
