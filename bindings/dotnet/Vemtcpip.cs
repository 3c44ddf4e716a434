// vemtcpip for .NET hosts: the three records, the two callbacks, the 23
// functions of include/vemtcpip.h and its extension's two, and a thin
// Endpoint class that keeps the callback delegates alive for as long as the
// library may call them.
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
using System.Linq;
using System.Net.Sockets;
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
        // The extension: VemGetConnectionState's results, and the report of VemSetCloseReport.
        public const int ConnectionNone = 0, ConnectionReceiving = 1, ConnectionScaleClosed = 2,
                         ConnectionReceiveFailed = 3;
        public const ushort StateClosed = 20;
        public const string TextScaleClosed = "Scale Closed", TextReceiveFailed = "Receive Failed";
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
        // SetLastError: the system's reason for a -1 (errno on Linux, WSAGetLastError on Windows)
        // is read with Marshal.GetLastWin32Error right after the call.
        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)] public static extern int Connect(SOCKET_INFO info);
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
        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)] public static extern int SendData(DATA_INFO data);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int SetCommand(uint command);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int SetRecvProc(SOCKET_INFO info);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int SetRetryCount(SOCKET_INFO info);
        [DllImport(Library, CallingConvention = Cdecl, CharSet = CharSet.Ansi)] public static extern int SetSocketInfo(string address, uint unused, SOCKET_INFO info);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int SetSocketList(uint first, uint second);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int SetStateProc(SOCKET_INFO info);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int SetTimeOut(SOCKET_INFO info);
        // The extension, beyond the 23: nothing they do changes for a host that does not call these.
        [DllImport(Library, CallingConvention = Cdecl, CharSet = CharSet.Ansi)] public static extern int VemGetConnectionState(string address, int commType);
        [DllImport(Library, CallingConvention = Cdecl, CharSet = CharSet.Ansi)] public static extern int VemSetCloseReport(string address, int commType, int on);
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
    // its own callback. Callbacks come on the library's threads. Every call
    // may be made from any thread, on any number of endpoints.
    public sealed class Endpoint : IDisposable
    {
        static readonly object Gate = new object();  // Open, Retired, each endpoint's closing
        static readonly List<Endpoint> Open = new List<Endpoint>();
        static readonly List<Endpoint> Retired = new List<Endpoint>();
        [ThreadStatic] static List<Endpoint> inside;  // the endpoints whose callbacks this thread is in

        readonly RECV_PROC recvProc;
        readonly STATE_PROC stateProc;
        readonly IntPtr address, userText;
        int running;
        bool closing;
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
            int added = IsServer ? ServerTurn.Call(this, false, () => { int r = Native.AddSocketInfo(info); ServerTurn.Current = r == 1 ? this : null; return r; })
                                 : Native.AddSocketInfo(info);
            if (added != 1)
            {
                Release();
                throw new InvalidOperationException(address + ":" + port + " was not registered");
            }
        }

        bool IsServer { get { return info.btCommType == Vem.CommServer; } }

        // No exception may unwind into the library's thread.
        int Run(Func<int> callback)
        {
            Interlocked.Increment(ref running);
            var stack = inside ?? (inside = new List<Endpoint>());
            stack.Add(this);
            try { return callback(); }
            catch (Exception e) { Console.Error.WriteLine("vemtcpip callback: " + e); return 1; }
            finally { stack.RemoveAt(stack.Count - 1); Interlocked.Decrement(ref running); }
        }

        internal static bool InCallbackOf(Endpoint endpoint) { return inside != null && inside.Contains(endpoint); }

        public SOCKET_INFO Info { get { return info; } }

        SOCKET_INFO Ready()
        {
            if (Closed) throw new ObjectDisposedException(Address);
            return info;
        }

        // A call that reaches the endpoint through its record: a server's with its turn (ServerTurn).
        int Reach(Func<SOCKET_INFO, int> call, bool stopping = false, int ending = 0)
        {
            var own = Ready();
            if (!IsServer) return call(own);
            try { return ServerTurn.Call(this, stopping, () => call(own)); }
            catch (ServerTurn.Ending) { return ending; }
        }

        // 1 connected (listening), 0 nothing to connect, -1 refused or failed
        // (LastError then holds the system's reason, 0 where none is known).
        public int Connect()
        {
            int result = Native.Connect(Ready());  // a server is found by its own address: nothing to choose
            LastError = result == -1 ? Reason.Read() : 0;
            return result;
        }

        // The system's reason for this thread's last -1 of Connect or Send (errno, or
        // WSAGetLastError on Windows); 0 where the library left none.
        [ThreadStatic] static int lastError;
        public static int LastError { get { return lastError; } private set { lastError = value; } }

        public bool Connected { get { return Reach(Native.GetConnected) == 1; } }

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
                return Reach(_ =>
                {
                    int result = Native.SendData(record);
                    LastError = result == -1 ? Reason.Read() : 0;
                    return result;
                });
            }
            finally
            {
                buffer.Free();
                if (target != address) Marshal.FreeHGlobal(target);
            }
        }

        // The library's result: 0 done or nothing to do, 258 a thread did not end in time.
        public int Disconnect() { return Closed ? 0 : Reach(Native.Disconnect, stopping: true); }

        // Stops and unregisters the endpoint; also from its own callbacks, and from
        // several threads at once (one of them closes it).
        public void Close()
        {
            lock (Gate)
            {
                if (Closed || closing) return;
                closing = true;
            }
            CloseClaimed();
        }

        void CloseClaimed()
        {
            try
            {
                Reach(own =>
                {
                    int result = Native.DeleteSocketInfo(own);
                    if (IsServer) ServerTurn.Current = null;
                    return result;
                }, stopping: true);
            }
            finally { Release(); }
        }

        void Release()
        {
            Closed = true;
            lock (Gate)
            {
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

        // Closes every endpoint still open, e.g. before the host process ends: all
        // together, in about the time one takes.
        public static void CloseAll() { Close(null); }

        // Closes the given endpoints (null: every open one) together.
        public static void Close(IEnumerable<Endpoint> endpoints)
        {
            List<Endpoint> mine;
            bool wipe;
            lock (Gate)
            {
                var wanted = endpoints == null ? Open.ToList() : endpoints.Where(e => e != null).Distinct().ToList();
                mine = wanted.Where(e => !e.Closed && !e.closing).ToList();
                foreach (var e in mine) e.closing = true;
                // "ALL" only when the library holds nothing else: what the host
                // registered through Native is the host's.
                wipe = mine.Count > 0 && mine.Count == Open.Count && Native.GetSocketCount() == mine.Count;
            }
            if (wipe)
            {
                var all = Marshal.StringToHGlobalAnsi("ALL");
                try { Native.DeleteSocketInfo(new SOCKET_INFO { szIP = all }); }
                finally
                {
                    Marshal.FreeHGlobal(all);
                    ServerTurn.Current = null;
                    foreach (var e in mine) e.Release();
                }
                return;
            }
            var closers = mine.Select(e => new Thread(e.CloseClaimed) { IsBackground = true }).ToList();
            foreach (var t in closers) t.Start();
            foreach (var t in closers) t.Join();
        }
    }

    // Which server the library takes a server's calls to. It takes most calls
    // of type 5 to the server registered or re-set (SetSocketInfo) last, not to
    // the one the record names: so a server's call is "make it current, then
    // call", with nothing else between, one holder at a time for the whole call
    // (a thread may hold it again from a callback the library makes on it). A
    // server's stop waits for its own threads; one of them waiting here from a
    // callback gives up (Ending) rather than hold the stop up.
    static class ServerTurn
    {
        internal sealed class Ending : Exception { }

        static readonly object gate = new object();
        static Thread owner;
        static int depth;
        static readonly List<Endpoint> ending = new List<Endpoint>();
        internal static volatile Endpoint Current;

        internal static int Call(Endpoint server, bool stopping, Func<int> call)
        {
            lock (gate)
            {
                while (owner != null && owner != Thread.CurrentThread)
                {
                    if (ending.Contains(server) && Endpoint.InCallbackOf(server)) throw new Ending();
                    Monitor.Wait(gate);
                }
                owner = Thread.CurrentThread;
                depth++;
                if (stopping) { ending.Add(server); Monitor.PulseAll(gate); }
            }
            try
            {
                if (Current != server && !server.Closed)
                {
                    Native.SetSocketInfo(server.Address, 0, server.Info);
                    Current = server;
                }
                return call();
            }
            finally
            {
                lock (gate)
                {
                    if (stopping) ending.Remove(server);
                    if (--depth == 0) { owner = null; Monitor.PulseAll(gate); }
                }
            }
        }
    }

    // The system's reason for the failure of the call just made on this thread.
    static class Reason
    {
        // What a non-blocking step leaves behind is never the reason a call failed.
        static readonly int[] NotReasons = { 4, 11, 114, 115, 10004, 10035, 10036, 10037 };

        internal static int Read()
        {
            int code = Marshal.GetLastWin32Error();
            return Array.IndexOf(NotReasons, code) >= 0 ? 0 : code;
        }

        // Linux errno values as the SocketError that Windows gives for them.
        static readonly Dictionary<int, SocketError> Posix = new Dictionary<int, SocketError>
        {
            { 13, SocketError.AccessDenied }, { 32, SocketError.Shutdown }, { 98, SocketError.AddressAlreadyInUse },
            { 99, SocketError.AddressNotAvailable }, { 101, SocketError.NetworkUnreachable },
            { 103, SocketError.ConnectionAborted }, { 104, SocketError.ConnectionReset },
            { 107, SocketError.NotConnected }, { 110, SocketError.TimedOut }, { 111, SocketError.ConnectionRefused },
            { 113, SocketError.HostUnreachable },
        };

        // A SocketException for `code` (0: the library left none).
        internal static SocketException Exception(int code)
        {
            if (code == 0) return new SocketException((int)SocketError.SocketError);
            if (Environment.OSVersion.Platform == PlatformID.Win32NT) return new SocketException(code);
            SocketError error;
            var made = new SocketException((int)(Posix.TryGetValue(code, out error) ? error : SocketError.SocketError));
            made.Data["errno"] = code;
            return made;
        }
    }
}
