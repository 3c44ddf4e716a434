// The host's layer over the declarations of Vemtcpip.cs: IDisposable client
// and server classes with events for what the scales send and for the
// library's reports, failures as SocketException (with the system's reason
// where the library gave one), and a whole answer (Ask, AskAsync) by the
// rule the C++ layer and the tool use (include/vemtcpip_whole.hpp).
using System;
using System.Collections.Generic;
using System.Net.Sockets;
using System.Threading;
using System.Threading.Tasks;

namespace Vemtcpip
{
    // When an answer is whole: up to and including the first Until, the first
    // Length bytes (whichever comes first), or everything once the scale has
    // been quiet for Quiet; with none of them, the first block.
    public sealed class Whole
    {
        public byte[] Until;
        public int Length;
        public TimeSpan Quiet;

        public static Whole FirstBlock() { return new Whole(); }
        public static Whole Terminator(byte[] until) { return new Whole { Until = until }; }
        public static Whole Bytes(int length) { return new Whole { Length = length }; }
        public static Whole QuietFor(TimeSpan quiet) { return new Whole { Quiet = quiet }; }

        bool First { get { return (Until == null || Until.Length == 0) && Length <= 0 && Quiet <= TimeSpan.Zero; } }

        // How many leading bytes of joined are the whole answer; -1 while not yet.
        public int EndIn(List<byte> joined)
        {
            int end = -1;
            if (Until != null && Until.Length > 0)
                for (int at = 0; at + Until.Length <= joined.Count && end < 0; at++)
                {
                    int n = 0;
                    while (n < Until.Length && joined[at + n] == Until[n]) n++;
                    if (n == Until.Length) end = at + n;
                }
            if (Length > 0 && joined.Count >= Length && (end < 0 || Length < end)) end = Length;
            if (end < 0 && First && joined.Count > 0) end = joined.Count;
            return end;
        }
    }

    // A connection's state (Native.VemGetConnectionState). A connected client
    // receives until the scale closes the connection or a receive fails; it
    // stays Connected (GetConnected) until Disconnect or Reconnect. A server
    // is Receiving while it listens.
    public enum ConnectionState
    {
        None = Vem.ConnectionNone,
        Receiving = Vem.ConnectionReceiving,
        ScaleClosed = Vem.ConnectionScaleClosed,
        ReceiveFailed = Vem.ConnectionReceiveFailed,
    }

    // No whole answer: "Retry Over" came first, the scale's side ended the
    // connection, the client closed, or the time passed.
    public sealed class NoAnswerException : TimeoutException
    {
        public readonly byte[] Received;  // what had come by then
        public NoAnswerException(string message, byte[] received) : base(message) { Received = received; }
    }

    public abstract class EndpointBase : IDisposable
    {
        internal Endpoint endpoint;

        // On the library's threads: keep handlers short, guard what they share.
        public event Action<Received> DataReceived;
        public event Action<StateReport> StateReported;

        internal void Open(string address, ushort port, byte commType, ushort timeOutMs, ushort retryCount)
        {
            endpoint = new Endpoint(address, port, commType, OnReceived, OnState, timeOutMs, retryCount);
        }

        internal virtual void OnReceived(Received r) { var h = DataReceived; if (h != null) h(r); }
        internal virtual int OnState(StateReport s) { var h = StateReported; if (h != null) h(s); return 1; }

        public string Address { get { return endpoint.Address; } }
        public bool Connected { get { return endpoint.Connected; } }

        public ConnectionState State
        {
            get
            {
                if (endpoint.Closed) throw new ObjectDisposedException(Address);
                return (ConnectionState)Native.VemGetConnectionState(Address, endpoint.Info.btCommType);
            }
        }

        // Connects a client, or makes a server listen. SocketException when it fails.
        public void Connect()
        {
            int result = endpoint.Connect();
            if (result != 1) throw Reason.Exception(result == -1 ? Endpoint.LastError : 0);
        }

        public int Disconnect() { return endpoint.Disconnect(); }
        public void Dispose() { endpoint.Close(); Closed(); }

        internal virtual void Closed() { }

        // Disposes a set of clients and servers together, in about the time one takes.
        public static void DisposeAll(IEnumerable<EndpointBase> set)
        {
            var endpoints = new List<Endpoint>();
            var all = new List<EndpointBase>();
            foreach (var s in set) if (s != null) { endpoints.Add(s.endpoint); all.Add(s); }
            Endpoint.Close(endpoints);
            foreach (var s in all) s.Closed();
        }

        internal int Sent(int result)
        {
            if (result == 0) throw new SocketException((int)SocketError.NotConnected);
            return result;
        }
    }

    public sealed class Client : EndpointBase
    {
        readonly object gate = new object();
        readonly SemaphoreSlim asking = new SemaphoreSlim(1, 1);
        List<byte> joined;  // the answer under way, or null
        DateTime last;
        string over;

        // Once per connection, on its receive thread, the moment the scale's side
        // ends it: ConnectionState.ScaleClosed or ReceiveFailed. Not for the
        // host's own Disconnect or Dispose; StateReported does not see it.
        public event Action<ConnectionState> ConnectionClosed;

        // Probes the scale (InvalidOperationException when it does not accept a connection).
        public Client(string address, ushort port, ushort timeOutMs = 0, ushort retryCount = 0)
        {
            Open(address, port, Vem.CommClient, timeOutMs, retryCount);
            // This layer's clients hear at once when the scale's side ends the
            // connection: ConnectionClosed, and an Ask under way gives up. A
            // library without the extension (EntryPointNotFoundException)
            // keeps no registration behind.
            try { Native.VemSetCloseReport(address, Vem.CommClient, 1); }
            catch { endpoint.Close(); throw; }
        }

        // Connects again, also from ConnectionClosed: what is left of the
        // connection closes first. SocketException as Connect.
        public void Reconnect() { Connect(); }

        internal override void OnReceived(Received r)
        {
            lock (gate) if (joined != null) { joined.AddRange(r.Data); last = DateTime.UtcNow; Monitor.PulseAll(gate); }
            base.OnReceived(r);
        }

        internal override void Closed() { lock (gate) Monitor.PulseAll(gate); }  // an Ask under way ends

        internal override int OnState(StateReport s)
        {
            if (s.Code == Vem.StateClosed)
            {
                bool scaleClosed = s.Text == Vem.TextScaleClosed;
                var why = scaleClosed ? "the scale closed the connection" : "the receive failed";
                lock (gate) if (joined != null) { over = why; Monitor.PulseAll(gate); }
                var h = ConnectionClosed;
                if (h != null) h(scaleClosed ? ConnectionState.ScaleClosed : ConnectionState.ReceiveFailed);
                return 1;
            }
            if (s.Code == Vem.StateRetryOver)
                lock (gate) if (joined != null) { over = "\"Retry Over\" came"; Monitor.PulseAll(gate); }
            return base.OnState(s);
        }

        // The bytes sent, -1 for a failed send the library keeps and re-sends;
        // SocketException (NotConnected) when the client is not connected.
        public int Send(byte[] data, byte command = 0, ushort param = 0)
        {
            return Sent(endpoint.Send(data, command, param));
        }

        // Sends and gives the scale's whole answer; NoAnswerException when
        // "Retry Over", the scale's end of the connection or `within` comes
        // first. Not from the client's own handlers.
        public byte[] Ask(byte[] question, Whole rule, TimeSpan within)
        {
            return AskAsync(question, rule, within, CancellationToken.None).GetAwaiter().GetResult();
        }

        public async Task<byte[]> AskAsync(byte[] question, Whole rule, TimeSpan within,
                                           CancellationToken cancel = default(CancellationToken))
        {
            if (Endpoint.InCallbackOf(endpoint))
                throw new InvalidOperationException("Ask from the client's own handler would wait for itself");
            await asking.WaitAsync(cancel).ConfigureAwait(false);
            try
            {
                lock (gate) { joined = new List<byte>(); over = null; }
                Send(question);
                // The wait runs on a thread of the pool, never on the library's.
                return await Task.Factory.StartNew(() => Wait(rule ?? Whole.FirstBlock(), within, cancel), cancel,
                                                   TaskCreationOptions.LongRunning, TaskScheduler.Default)
                                         .ConfigureAwait(false);
            }
            finally
            {
                lock (gate) joined = null;
                asking.Release();
            }
        }

        byte[] Wait(Whole rule, TimeSpan within, CancellationToken cancel)
        {
            var deadline = DateTime.UtcNow + within;
            using (cancel.Register(() => { lock (gate) Monitor.PulseAll(gate); }))
                lock (gate)
                    while (true)
                    {
                        cancel.ThrowIfCancellationRequested();
                        int end = rule.EndIn(joined);
                        var now = DateTime.UtcNow;
                        bool quietOver = rule.Quiet > TimeSpan.Zero && joined.Count > 0 && now >= last + rule.Quiet;
                        if (end >= 0 || quietOver) return joined.GetRange(0, end >= 0 ? end : joined.Count).ToArray();
                        if (over != null || endpoint.Closed) throw new NoAnswerException((over ?? "the client was closed") + " before a whole answer", joined.ToArray());
                        if (now >= deadline) throw new NoAnswerException("no whole answer within " + within, joined.ToArray());
                        var wake = deadline;
                        if (rule.Quiet > TimeSpan.Zero && joined.Count > 0 && last + rule.Quiet < wake) wake = last + rule.Quiet;
                        Monitor.Wait(gate, wake - now);
                    }
        }
    }

    public sealed class Server : EndpointBase
    {
        public Server(string address, ushort port) { Open(address, port, Vem.CommServer, 0, 0); }

        // To the accepted scale at `to`: the bytes sent, -1 when its connection is
        // gone; SocketException (NotConnected) when no such scale is connected.
        public int Send(byte[] data, string to) { return Sent(endpoint.Send(data, to: to)); }
    }
}
