using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;

namespace Orvex.Interop
{
    /// <summary>
    /// One native allocation holding a <see cref="Header"/> array and the texts it points to, plus room for
    /// further texts of the same call: one allocation and one free per call, whatever the header count.
    /// The library only reads what the caller passes during the call, so the block lives for that call.
    /// </summary>
    public sealed unsafe class NativeHeaderBlock : IDisposable
    {
        IntPtr block;
        byte* next;
        byte* end;

        /// <param name="headerTexts">NUL-terminated texts: name, value, name, value.</param>
        /// <param name="extraBytes">Room for the texts to be placed with <see cref="Place"/>.</param>
        public NativeHeaderBlock(IList<byte[]> headerTexts, long extraBytes)
        {
            HeaderCount = headerTexts.Count / 2;
            long size = (long)HeaderCount * sizeof(Header) + extraBytes;
            foreach (var text in headerTexts) size += text.Length;
            block = Marshal.AllocHGlobal(new IntPtr(Math.Max(size, 1)));
            next = (byte*)block + HeaderCount * sizeof(Header);
            end = (byte*)block + size;
            var headers = (Header*)block;
            for (int i = 0; i < HeaderCount; i++)
            {
                headers[i].key = Place(headerTexts[2 * i]);
                headers[i].value = Place(headerTexts[2 * i + 1]);
            }
        }

        public int HeaderCount { get; private set; }

        /// <summary>The Header array, or zero when there are no headers.</summary>
        public IntPtr Headers { get { return HeaderCount == 0 ? IntPtr.Zero : block; } }

        /// <summary>Copies a text into the block; zero for null.</summary>
        public IntPtr Place(byte[] text)
        {
            if (text == null) return IntPtr.Zero;
            if (text.Length > end - next) throw new InvalidOperationException("NativeHeaderBlock is full");
            var at = new IntPtr(next);
            Marshal.Copy(text, 0, at, text.Length);
            next += text.Length;
            return at;
        }

        public void Dispose()
        {
            if (block == IntPtr.Zero) return;
            Marshal.FreeHGlobal(block);
            block = IntPtr.Zero;
        }
    }
}
