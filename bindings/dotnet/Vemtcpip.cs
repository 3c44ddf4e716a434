// vemtcpip for .NET hosts: the three records, the two callbacks and the 23
// functions of include/vemtcpip.h, and a thin Endpoint class that keeps the
// callback delegates alive for as long as the library may call them.
//
// One source for all: on Windows "VEMTCPIP" is VEMTCPIP.dll, the SDK's
// bin/x86 one in a 32-bit process and bin/x64 in a 64-bit one (an AnyCPU
// host ships both and loads the one that matches); on Linux,
// libvemtcpip.so.1 through Vemtcpip.dll.config (Mono's dllmap). The records
// are sequential with natural alignment and IntPtr for every pointer, which
// gives the 32-bit layout (SOCKET_INFO 72 bytes) in a 32-bit process and the
// 64-bit one (SOCKET_INFO 96 bytes, on Linux and Windows alike) in a 64-bit
// process.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace Vemtcpip
{
    public static class Vem
    {
        public const byte CommClient = 1, CommServer = 5, CommPeer = 7;
        public const byte NotifyCallback = 0, NotifyTarget = 1;
        public const byte SocketStream = 1, SocketDatagram = 2;
        public const byte CommandLong = 0x4C, CommandNoAnswerE = 0x45, CommandNoAnswerH = 0x48;
        public const ushort StateOnConnect = 1, StateSendData = 5, StateRetry = 7, StateRetryOver = 8,
                            StateOnListen = 11, StateAccepted = 12;
        public const string TextOnConnect = "OnConnect", TextSendData = "SendData", TextRetry = "Retry",
                            TextRetryOver = "Retry Over", TextOnListen = "OnListen";
        public const int StateReportCommand = 4, DefaultRecvParam = 25, MaxRecvBlock = 8193;
        public const int WaitEnded = 0, WaitTimeout = 258, WaitFailed = -1;
    }

    // One record with three uses: data to send, a receive report, a state report.
    [StructLayout(LayoutKind.Sequential)]
    public struct DATA_INFO
    {
        public ushort wID;
        public IntPtr szIP;
        public byte btCommType;
        public byte btFlag;
        public byte btCommand;
        public ushort wTag1;
        public ushort wTag2;
        public ushort wParam;
        public ushort wLength;
        public IntPtr pData;
        public uint dwTag1;
        public uint dwTag2;
        public uint dwTag3;
        public uint dwTag4;
        public uint dwLength;
        public uint btUnused; // the header's btUnused[4]
    }

    // What pData of a state report points to.
    [StructLayout(LayoutKind.Sequential)]
    public struct STATE_DATA
    {
        public ushort wStateCode;
        public IntPtr pszStateText;
    }

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate int RECV_PROC(DATA_INFO info);

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate int STATE_PROC(DATA_INFO info);

    // One endpoint's description; every endpoint keeps a copy of it.
    [StructLayout(LayoutKind.Sequential)]
    public struct SOCKET_INFO
    {
        public ushort wID;
        public IntPtr szIP;
        public ushort wPort;
        public ushort wTag1;
        public ushort wTag2;
        public ushort wTimeOut;
        public ushort wRetryCount;
        public byte btCommType;
        public byte btNotifyMode;
        public byte btSocketType;
        public byte btCommand;
        public uint dwRecvTarget;
        public uint dwStateTarget;
        public byte btTag;
        public IntPtr szUserText;
        public IntPtr RecvProc;  // Marshal.GetFunctionPointerForDelegate of a RECV_PROC
        public IntPtr StateProc; // ... of a STATE_PROC
        public uint dwTag1;
        public uint dwTag2;
        public uint dwTag3;
        public uint dwTag4;
        public uint btUnused0; // the header's btUnused[8], as two words
        public uint btUnused4;
    }

    public static class Native
    {
        const string Library = "VEMTCPIP";
        const CallingConvention Cdecl = CallingConvention.Cdecl;

        [DllImport(Library, CallingConvention = Cdecl)] public static extern int AddSocketInfo(SOCKET_INFO info);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int AddSocketInfo_Multi(int count, [In, Out] SOCKET_INFO[] infos, [In, Out] ushort[] flags);
        [DllImport(Library, CallingConvention = Cdecl, CharSet = CharSet.Ansi)] public static extern int CheckIp(uint count, string address, int port);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int Connect(SOCKET_INFO info);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int DeleteSocketInfo(SOCKET_INFO info);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int Disconnect(SOCKET_INFO info);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int GetConnected(SOCKET_INFO info);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int GetLibraryInfo([In, Out] byte[] buffer);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int GetRetryCount(SOCKET_INFO info);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int GetSocketCount();
        [DllImport(Library, CallingConvention = Cdecl, CharSet = CharSet.Ansi)] public static extern int GetSocketInfo(string address, uint unused, ref SOCKET_INFO info);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int GetTimeOut(SOCKET_INFO info);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int Initialize(int value);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int RunCommand(uint first, uint second);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int ScanScale();
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int SendData(DATA_INFO data);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int SetCommand(uint command);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int SetRecvProc(SOCKET_INFO info);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int SetRetryCount(SOCKET_INFO info);
        [DllImport(Library, CallingConvention = Cdecl, CharSet = CharSet.Ansi)] public static extern int SetSocketInfo(string address, uint unused, SOCKET_INFO info);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int SetSocketList(uint first, uint second);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int SetStateProc(SOCKET_INFO info);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int SetTimeOut(SOCKET_INFO info);
    }

    // A receive report as plain values.
    public sealed class Received
    {
        public byte[] Data;
        public string Address; // the client's own address, or the address of the server's scale
        public byte CommType;  // Vem.CommClient, or Vem.CommPeer from a scale of a server
        public byte Command;
        public ushort Param;

        internal static Received From(DATA_INFO info)
        {
            var data = new byte[info.wLength];
            if (info.pData != IntPtr.Zero) Marshal.Copy(info.pData, data, 0, data.Length);
            return new Received { Data = data, Address = Marshal.PtrToStringAnsi(info.szIP) ?? "",
                                  CommType = info.btCommType, Command = info.btCommand, Param = info.wParam };
        }
    }

    // A state report as plain values: code and text, e.g. 8 "Retry Over".
    public sealed class StateReport
    {
        public ushort Code;
        public string Text;
        public string Address; // the endpoint's own address

        internal static StateReport From(DATA_INFO info)
        {
            var state = (STATE_DATA)Marshal.PtrToStructure(info.pData, typeof(STATE_DATA));
            return new StateReport { Code = state.wStateCode, Text = Marshal.PtrToStringAnsi(state.pszStateText) ?? "",
                                     Address = Marshal.PtrToStringAnsi(info.szIP) ?? "" };
        }
    }

    // One registered endpoint. The library holds only the addresses of the
    // callback delegates and of the user text: this object keeps them (and a
    // static list keeps this object) until Close, and after Close until no
    // callback runs in them any more, since an endpoint may close itself from
    // its own callback. Callbacks come on the library's threads.
    public sealed class Endpoint : IDisposable
    {
        static readonly object Gate = new object();
        static readonly List<Endpoint> Open = new List<Endpoint>();
        static readonly List<Endpoint> Retired = new List<Endpoint>();
        static Endpoint currentServer;

        readonly RECV_PROC recvProc;
        readonly STATE_PROC stateProc;
        readonly IntPtr address, userText;
        int running;
        SOCKET_INFO info;

        public string Address { get; private set; }
        public bool Closed { get; private set; }

        // commType Vem.CommClient (the library connects, after probing the scale)
        // or Vem.CommServer (it listens). onState's result counts for "Retry Over"
        // only: non-zero acknowledges it, 0 has it reported again on the next pass.
        public Endpoint(string address, ushort port, byte commType, Action<Received> onReceive = null,
                        Func<StateReport, int> onState = null, ushort timeOutMs = 0, ushort retryCount = 0,
                        string userText = "")
        {
            Address = address;
            this.address = Marshal.StringToHGlobalAnsi(address);
            this.userText = Marshal.StringToHGlobalAnsi(userText);
            info.szIP = this.address;
            info.szUserText = this.userText;
            info.wPort = port;
            info.btCommType = commType;
            info.btSocketType = Vem.SocketStream;
            info.wTimeOut = timeOutMs;
            info.wRetryCount = retryCount;
            if (onReceive != null)
            {
                recvProc = data => Run(() => { onReceive(Received.From(data)); return 0; });
                info.RecvProc = Marshal.GetFunctionPointerForDelegate(recvProc);
            }
            if (onState != null)
            {
                stateProc = data => Run(() => onState(StateReport.From(data)));
                info.StateProc = Marshal.GetFunctionPointerForDelegate(stateProc);
            }
            lock (Gate) Open.Add(this);
            if (Native.AddSocketInfo(info) != 1)
            {
                Release();
                throw new InvalidOperationException(address + ":" + port + " was not registered");
            }
            if (commType == Vem.CommServer) lock (Gate) currentServer = this;
        }

        // No exception may unwind into the library's thread.
        int Run(Func<int> callback)
        {
            Interlocked.Increment(ref running);
            try { return callback(); }
            catch (Exception e) { Console.Error.WriteLine("vemtcpip callback: " + e); return 1; }
            finally { Interlocked.Decrement(ref running); }
        }

        public SOCKET_INFO Info { get { return info; } }

        // The record for a call. The library takes most calls of a server to the
        // server registered or re-set last: make that this one first.
        SOCKET_INFO Ready()
        {
            if (Closed) throw new ObjectDisposedException(Address);
            lock (Gate)
            {
                if (info.btCommType == Vem.CommServer && currentServer != this)
                {
                    Native.SetSocketInfo(Address, 0, info);
                    currentServer = this;
                }
            }
            return info;
        }

        // 1 connected (listening), 0 nothing to connect, -1 refused or failed.
        public int Connect() { return Native.Connect(Ready()); }
        public bool Connected { get { return Native.GetConnected(Ready()) == 1; } }

        // Sends to the client's scale, or (server) to the accepted scale at `to`.
        // The library's result: bytes sent, 0 nothing reached, -1 a failed send.
        public int Send(byte[] data, byte command = 0, ushort param = 0, string to = null)
        {
            if (data.Length > ushort.MaxValue && (command != Vem.CommandLong || info.btCommType != Vem.CommClient))
                throw new ArgumentException("more than 65535 bytes need Vem.CommandLong (clients only)");
            var own = Ready();
            var buffer = GCHandle.Alloc(data, GCHandleType.Pinned);
            var target = to == null ? address : Marshal.StringToHGlobalAnsi(to);
            try
            {
                var record = new DATA_INFO { szIP = target, btCommType = own.btCommType, btCommand = command,
                                             wParam = param, wLength = (ushort)data.Length,
                                             dwLength = (uint)data.Length, pData = buffer.AddrOfPinnedObject() };
                return Native.SendData(record);
            }
            finally
            {
                buffer.Free();
                if (target != address) Marshal.FreeHGlobal(target);
            }
        }

        // The library's result: 0 done or nothing to do, 258 a thread did not end in time.
        public int Disconnect() { return Closed ? 0 : Native.Disconnect(Ready()); }

        // Stops and unregisters the endpoint; also from its own callbacks.
        public void Close()
        {
            if (Closed) return;
            Native.DeleteSocketInfo(Ready());
            Release();
        }

        void Release()
        {
            Closed = true;
            lock (Gate)
            {
                if (currentServer == this) currentServer = null;
                Open.Remove(this);
                Retired.Add(this);
                Retired.RemoveAll(e => Volatile.Read(ref e.running) == 0 && e.Free());
            }
        }

        bool Free()
        {
            Marshal.FreeHGlobal(address);
            Marshal.FreeHGlobal(userText);
            return true;
        }

        public void Dispose() { Close(); }

        // Closes every endpoint still open, e.g. before the host process ends.
        public static void CloseAll()
        {
            Endpoint[] open;
            lock (Gate) open = Open.ToArray();
            foreach (var endpoint in open) endpoint.Close();
        }
    }
}
