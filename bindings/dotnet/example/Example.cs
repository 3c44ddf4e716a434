// Asks a scale for its weight and prints the answer:
//   mono Example.exe 127.0.0.1 4001        (Windows: Example.exe, a 32-bit build)
// with a scale there, e.g. `vemtcp scale 127.0.0.1:4001 --answer 'ST,+001.250kg\r\n'`.
using System;
using System.Text;
using System.Threading;
using Vemtcpip;

static class Example
{
    static int Main(string[] args)
    {
        string address = args.Length > 0 ? args[0] : "127.0.0.1";
        ushort port = args.Length > 1 ? ushort.Parse(args[1]) : (ushort)4001;
        var answered = new ManualResetEventSlim();

        // Callbacks come on the library's threads.
        Action<Received> onReceive = r => { Console.WriteLine("answer: " + Encoding.ASCII.GetString(r.Data)); answered.Set(); };
        Func<StateReport, int> onState = s => { Console.WriteLine("state: " + s.Text); return 1; };
        try
        {
            using (var scale = new Endpoint(address, port, Vem.CommClient, onReceive, onState,
                                            timeOutMs: 1000, retryCount: 3))
            {
                if (scale.Connect() != 1) { Console.Error.WriteLine("cannot connect"); return 3; }
                scale.Send(Encoding.ASCII.GetBytes("W\r\n"));
                return answered.Wait(5000) ? 0 : 1;
            }
        }
        catch (InvalidOperationException e)  // the scale did not accept the probe
        {
            Console.Error.WriteLine(e.Message);
            return 3;
        }
    }
}
