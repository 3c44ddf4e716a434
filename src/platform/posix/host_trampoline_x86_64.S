// The host-call trampoline for x86-64 Linux (System V), copied at run time
// into a page outside the library's image (platform/host_trampoline.cpp).
//
// int vem_host_trampoline(proc, const DATA_INFO* record, Cell* cell)
// The record is copied to the stack as the by-value argument and the host
// called. On its return the call is taken off the cell's word by
// compare-and-swap, unless the word's top bit says the end has let go of
// the calls in the host: then the thread ends here, by the exit system call
// (this thread alone), without an instruction of the library.
//
// Position-independent: it refers to nothing outside itself. Its unwind
// information (the CFI below) is copied with it, so that the host's
// exceptions and a forced unwind pass through.
#if defined(__x86_64__) && defined(__linux__)

    .text
    .p2align 4
    .globl vem_host_trampoline
    .hidden vem_host_trampoline
    .type vem_host_trampoline, @function
vem_host_trampoline:
    .cfi_startproc
    pushq   %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq    %rsp, %rbp
    .cfi_def_cfa_register %rbp
    pushq   %rbx
    .cfi_offset %rbx, -24
    pushq   %r12
    .cfi_offset %r12, -32
    movq    %rdx, %rbx              // the cell
    movq    %rdi, %r12              // proc
    subq    $64, %rsp               // the record, at the top of the stack
    movups  0(%rsi), %xmm0
    movups  16(%rsi), %xmm1
    movups  32(%rsi), %xmm2
    movups  48(%rsi), %xmm3
    movups  %xmm0, 0(%rsp)
    movups  %xmm1, 16(%rsp)
    movups  %xmm2, 32(%rsp)
    movups  %xmm3, 48(%rsp)
    call    *%r12
    movl    %eax, %ecx              // the host's result
1:  movl    (%rbx), %eax            // the word
    testl   $0x80000000, %eax
    jnz     2f                      // let go
    leal    -1(%rax), %edx
    lock cmpxchgl %edx, (%rbx)
    jnz     1b
    movl    %ecx, %eax
    .cfi_remember_state
    leaq    -16(%rbp), %rsp
    popq    %r12
    .cfi_restore %r12
    popq    %rbx
    .cfi_restore %rbx
    popq    %rbp
    .cfi_restore %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_restore_state
2:  xorl    %edi, %edi
    movl    $60, %eax               // exit: this thread only
    syscall
    jmp     .                       // never reached
    .globl vem_host_trampoline_end
    .hidden vem_host_trampoline_end
vem_host_trampoline_end:
    .cfi_endproc
    .size vem_host_trampoline, . - vem_host_trampoline

#endif

#if defined(__linux__) && defined(__ELF__)
    .section .note.GNU-stack, "", @progbits
#endif
