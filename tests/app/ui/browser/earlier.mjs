// A copy after much changed on the Disk at once: the summary says how many earlier versions were
// kept and where, and the warning stays, across a reload, until «Понятно».
import { ask, card, env, scenario, shots, text, until } from './lib.mjs';

const address = env('STASHWELL_PAGE');

await scenario(async (open) => {
  const page = await open();
  await page.goto(address);
  const a = card(page, 'stashwell');
  await text(a.heading, env('LOGIN'), 'signed in');
  const held = await ask('add-files');
  await a.button('Начать копию').click();
  const job = a.box('job');
  await text(job, 'Готово: всё скопировано.', 'the first copy ends', { contains: true });
  await text(a.box('alert'), '', 'no warning after an ordinary copy');

  await ask('change-files');
  await a.button('Начать копию').click();
  await text(job, 'Готово: всё скопировано.', 'the copy after the change ends', { contains: true });
  await text(job, 'Сохранено прежних версий: 60 (', 'the summary names what was kept', { contains: true });
  const warning = `Внимание. Изменилось сразу много файлов: 60 из ${held}, что уже были в копии.`;
  await text(a.box('alert'), warning, 'the warning', { contains: true });
  await text(a.box('alert'), 'Прежние версии сохранены — в папке ', 'where they are', { contains: true });
  await shots(page, 'much-changed');

  await page.reload();
  await text(a.box('alert'), warning, 'the warning after a reload', { contains: true });
  await a.button('Понятно').click();
  await until(async () => (await a.box('alert').innerText()) === '', 'the warning goes once seen');
  await page.reload();
  await text(a.heading, env('LOGIN'), 'reloaded');
  await text(a.box('alert'), '', 'seen stays seen');
});
